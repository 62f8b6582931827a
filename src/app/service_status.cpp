#include "app/service_status.h"

#include "app/service_readiness.h"
#include "core/server_core.h"
#include "serial/serial_link.h"
#include "sessions/tcp_server.h"

#include <QAbstractEventDispatcher>
#include <QTimerEvent>

#include <utility>

ServiceStatus::ServiceStatus(ServerCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
{
}

void ServiceStatus::Ready()
{
    if (std::exchange(m_ready, true))
        return;
    m_told = Line();
    NotifyServiceReady(m_told);
    if (const int interval = ServiceWatchdogIntervalMs(); interval > 0)
        m_watchdog.start(interval, Qt::PreciseTimer, this);
    if (!ServiceManagerListens())
        return;
    // Clients come and go with a log entry each (made before the list changes); the serial
    // port and the listener tell their own changes. The line is made again once the event is
    // done, when the loop is about to wait.
    const auto changed = [this] { m_changed = true; };
    connect(m_core, &ServerCore::LogAppended, this, changed);
    connect(m_core, &ServerCore::SerialChanged, this, changed);
    connect(m_core, &ServerCore::SetupApplied, this, changed);      // a port moved
    connect(m_core, &ServerCore::Listening, this, changed);
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &ServiceStatus::Update);
}

QByteArray ServiceStatus::Line() const
{
    const SerialLink *serial = m_core->Serial();
    const QByteArray com = "COM" + QByteArray::number(serial->ComPort() + 1);
    const QByteArray port = !serial->IsPortOpen() ? QByteArrayLiteral("no serial port")
                            : serial->IsPortLost() ? com + " lost"
                                                   : com + " open";
    const qsizetype clients = m_core->Server()->Clients().size();
    return "Listening on " + m_core->ListeningEndpoint() + "; " + port + "; " + QByteArray::number(clients)
        + (clients == 1 ? " client" : " clients");
}

void ServiceStatus::Update()
{
    if (!std::exchange(m_changed, false))
        return;
    QByteArray line = Line();
    if (line == m_told)
        return;
    m_told = std::move(line);
    NotifyServiceStatus(m_told);
}

void ServiceStatus::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_watchdog.timerId())
        NotifyServiceAlive();
}
