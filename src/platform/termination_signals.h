#pragma once

#include "platform/unique_fd.h"

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into Received() on the event loop: the handler only writes a
// byte into a pipe, whose reading end the loop watches, so the work runs outside the
// signal handler. One instance at a time; its destruction restores the default actions.
//
// On Windows the same comes of the console's Ctrl+C and Ctrl+Break, its closing and the
// system's shut-down. Windows ends the process as soon as the handler of the last two
// returns, so that handler waits, up to 4 s, for the instance's destruction: destroy it
// after the save.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void Received();

private:
    void Drain();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    QSocketNotifier *m_notifier = nullptr;
};
