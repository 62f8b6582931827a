#pragma once

#include <QByteArray>

// Tells the service manager that started the server (systemd, through NOTIFY_SOCKET) that
// it is ready, with `status` as the line it shows. Nothing without a service manager.
void NotifyServiceReady(const QByteArray &status);
