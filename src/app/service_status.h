#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>

class ServerCore;

// What the service manager is told of a running server: the ready notice once it listens,
// then a status line that follows what a person checks first ("Listening on [::]:8888; COM1
// open; 1 client", "COM1 lost", "no serial port"), and, while the event loop turns, that it
// does, at half the watchdog period the manager asked for. A loop that stops turning (a
// deadlock, a call that blocks) stops the notices, and systemd restarts the service.
class ServiceStatus : public QObject
{
public:
    explicit ServiceStatus(ServerCore *core, QObject *parent = nullptr);

    // The server listens: the ready notice with the first status line; once.
    void Ready();
    // The status line as it stands.
    QByteArray Line() const;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void Update();

    ServerCore *m_core;
    QByteArray m_told;
    QBasicTimer m_watchdog;
    bool m_changed = false;     // since the line was last made
    bool m_ready = false;
};
