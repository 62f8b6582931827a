#include "app/service_readiness.h"

#include <systemd/sd-daemon.h>

void NotifyServiceReady(const QByteArray &status)
{
    // The status is ours (a port number and a COM name): no line end can slip in.
    const QByteArray message = "READY=1\nSTATUS=" + status;
    sd_notify(0, message.constData());
}
