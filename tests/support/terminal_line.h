#pragma once

#include <QString>
#include <QtGlobal>

// What a terminal's line is set to, speeds in bit/s whether standard or not; the flags
// are termios's (CSIZE, PARENB, CRTSCTS, IXON, ...). Speeds are -1 when unknown.
struct TerminalLine {
    qint64 outputSpeed = -1;
    qint64 inputSpeed = -1;
    quint32 inputFlags = 0;
    quint32 outputFlags = 0;
    quint32 controlFlags = 0;
    quint32 localFlags = 0;
};

// A descriptor of its own to a terminal device, to see the line the code under test sets
// on it: the settings live with the device, not with a descriptor. Open it before the code
// under test takes the device for itself, as its exclusive mode refuses later opens.
class TerminalObserver
{
public:
    explicit TerminalObserver(const QString &path);
    ~TerminalObserver();
    TerminalObserver(const TerminalObserver &) = delete;
    TerminalObserver &operator=(const TerminalObserver &) = delete;

    bool IsValid() const { return m_fd != -1; }
    // The line as it is now; every field unknown when it cannot be read.
    TerminalLine Line() const;

private:
    int m_fd = -1;
};
