#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

// Standard output or error written without ever blocking the event loop: lines collect in
// a buffer of bounded size and go out as the reader takes them (Flush), and at once when
// the buffer is full. A regular file takes every line. When a pipe's, socket's or
// terminal's reader falls behind until the buffer is full, further lines are dropped and
// counted; once the buffer has drained, one line says how many. A reader that went away (a
// closed pipe) ends the output: later lines go nowhere, and nothing is killed.
//
// On Windows, where a console or a pipe has no write that returns when its reader has no
// room, a writer thread of the object's own does the writing; the batch in its hands is
// still Pending() but no longer counts toward the capacity.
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

    qsizetype Pending() const;
    qint64 DroppedLines() const;

private:
    // The one line that says how many were dropped.
    static QByteArray DroppedNotice(qint64 dropped);

    // What each system needs to write without waiting: on Linux a description of its own
    // and a write watch; on Windows a writer thread of the object's own.
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
