#include "app/service_readiness.h"

#include "app/windows_service.h"

void NotifyServiceReady(const QByteArray &status)
{
    ReportServiceRunning(status);
}
