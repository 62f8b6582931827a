#pragma once

#include <QByteArray>

// Tells the service manager that started the server that it is ready, with `status` as
// the line it shows: systemd through NOTIFY_SOCKET; on Windows the Service Control Manager,
// which then sees the service running, and the Event Log, which keeps the line. Nothing
// without a service manager.
void NotifyServiceReady(const QByteArray &status);
// Whether a service manager listens for the server's status (systemd's NOTIFY_SOCKET).
bool ServiceManagerListens();
// A new line for the service manager to show after the ready one (systemd's STATUS=). The
// Service Control Manager has no line of a service to show: nothing there.
void NotifyServiceStatus(const QByteArray &status);
// How often the service manager wants to hear that the server's loop still turns, in
// milliseconds: half the watchdog period systemd gave (WatchdogSec=), 0 when it wants nothing.
int ServiceWatchdogIntervalMs();
// The loop still turns (systemd's WATCHDOG=1).
void NotifyServiceAlive();
