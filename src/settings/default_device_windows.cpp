#include "settings/server_settings.h"

QString DefaultSerialDevice(int comNumber)
{
    return QStringLiteral("COM%1").arg(comNumber);
}
