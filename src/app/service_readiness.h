#pragma once

#include <QByteArray>

// Tells the service manager that started the server that it is ready, with `status` as
// the line it shows: systemd through NOTIFY_SOCKET; on Windows the Service Control Manager,
// which then sees the service running, and the Event Log, which keeps the line. Nothing
// without a service manager.
void NotifyServiceReady(const QByteArray &status);
