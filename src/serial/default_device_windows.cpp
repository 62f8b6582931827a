#include "serial/default_device.h"

QString DefaultDevicePath(int comNumber)
{
    return QStringLiteral("\\\\.\\COM%1").arg(comNumber);
}
