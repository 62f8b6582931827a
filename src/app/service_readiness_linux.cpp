#include "app/service_readiness.h"

#include <QtGlobal>

#include <systemd/sd-daemon.h>

// The status texts are ours (addresses, port numbers, COM names, counts): no line end can
// slip in.

void NotifyServiceReady(const QByteArray &status)
{
    const QByteArray message = "READY=1\nSTATUS=" + status;
    sd_notify(0, message.constData());
}

bool ServiceManagerListens()
{
    return qEnvironmentVariableIsSet("NOTIFY_SOCKET");
}

void NotifyServiceStatus(const QByteArray &status)
{
    const QByteArray message = "STATUS=" + status;
    sd_notify(0, message.constData());
}

int ServiceWatchdogIntervalMs()
{
    uint64_t periodUs = 0;
    if (sd_watchdog_enabled(0, &periodUs) <= 0)
        return 0;
    return int(qBound<uint64_t>(1, periodUs / 2000, 3600000));
}

void NotifyServiceAlive()
{
    sd_notify(0, "WATCHDOG=1");
}
