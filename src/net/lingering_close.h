#pragma once

#include "platform/unique_fd.h"

#include <QBasicTimer>
#include <QObject>

class QSocketNotifier;

// Takes over a socket whose sending side has been shut down (FIN sent) and closes it once
// the peer has closed its side too, reading and dropping whatever still arrives. Closing
// at once could answer late input with a reset, and a reset makes the peer's system
// throw away bytes we sent that it has not yet read. A peer that does not close within
// `timeoutMs` is reset. Deletes itself when done; its parent's destruction resets it.
class LingeringClose : public QObject
{
public:
    LingeringClose(UniqueFd socket, int timeoutMs, QObject *parent);
    ~LingeringClose() override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void OnReadable();
    void Finish(bool abortive);

    UniqueFd m_socket;
    QSocketNotifier *m_notifier;
    QBasicTimer m_timer;
};
