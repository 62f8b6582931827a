#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Standard output or error written without ever blocking the event loop: lines collect in
// a buffer of bounded size and go out as the reader takes them (Flush), and at once when
// the buffer is full. A regular file takes every line. When a pipe's, socket's or
// terminal's reader falls behind until the buffer is full, further lines are dropped and
// counted; once the buffer has drained, one line says how many. A reader that went away (a
// closed pipe) ends the output: later lines go nowhere, and nothing is killed.
class BoundedOutput : public QObject
{
public:
    // Writes to the descriptor `fd`, which stays open; at most `capacity` bytes wait.
    BoundedOutput(int fd, qsizetype capacity, QObject *parent = nullptr);
    ~BoundedOutput() override;

    // Queues `text` and a line end; when the buffer has no room, first writes what waits,
    // and drops the line when the reader takes too little of it (a line longer than the
    // buffer is taken when nothing else waits).
    void AppendLine(QByteArrayView text);
    // Writes what the reader takes now; the rest goes when it can take more.
    void Flush();
    // Before the program ends: waits up to `timeoutMs` for the reader to take the rest.
    void Drain(int timeoutMs);

    // Whether two descriptors lead to the same pipe, socket, terminal or file.
    static bool SameStream(int first, int second);

    qsizetype Pending() const { return m_buffer.size() - m_offset; }
    qint64 DroppedLines() const { return m_dropped; }

private:
    enum class Kind { Stream, Socket, Polled, File };
    // Writes once: the bytes taken, 0 when the reader takes none now, -1 when it is gone.
    qsizetype WriteSome(const char *data, qsizetype size);
    void SetWriteWatch(bool on);

    int m_fd;
    UniqueFd m_own;                 // a description of our own, for non-blocking writes
    Kind m_kind = Kind::File;
    qsizetype m_chunk = 0;          // Polled: the most one write may carry
    qsizetype m_capacity;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    qint64 m_dropped = 0;           // since the last notice
    bool m_gone = false;
    QSocketNotifier *m_writable = nullptr;
};
