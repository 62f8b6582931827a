#include "app/service_readiness.h"

#include "app/windows_service.h"

void NotifyServiceReady(const QByteArray &status)
{
    ReportServiceRunning(status);
}

// The Service Control Manager keeps a state and a wait hint of a service, no text, and
// watches no loop: the ready line in the Event Log is all it gets.
bool ServiceManagerListens()
{
    return false;
}

void NotifyServiceStatus(const QByteArray &)
{
}

int ServiceWatchdogIntervalMs()
{
    return 0;
}

void NotifyServiceAlive()
{
}
