#pragma once

#include <QObject>
#include <QString>

// Keeps a log file that a writer appends to within a size. Once the file has reached the
// limit, its content is copied to "<path>.1", replacing the copy before, and the file is
// cut to nothing; the log and its one predecessor hold at most about twice the limit. The
// file is copied and cut rather than renamed, so the writer goes on with the descriptor it
// has, whatever it made of it, and nothing of its is lost: it must append (O_APPEND, on
// Windows a handle with append access alone) and share the file for reading and writing.
// A copy that fails still cuts the file: the bound holds, and a full disk gets room back.
// Returns true when it rotated.
bool RotateLogFile(const QString &path, qint64 limit);

// Rotates the log file at `path` (RotateLogFile) when it has reached `limit` bytes, looked
// at now and then every second on the event loop; the copy (at most the limit and the last
// second's lines) is made on the loop too.
class LogFileRotation : public QObject
{
public:
    LogFileRotation(const QString &path, qint64 limit, QObject *parent = nullptr);

private:
    QString m_path;
    qint64 m_limit;
};
