#include "serial/default_device.h"

QString DefaultDevicePath(int comNumber)
{
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}
