#include "settings/server_settings.h"

QString DefaultSerialDevice(int comNumber)
{
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}
