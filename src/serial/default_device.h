#pragma once

#include <QString>

// The system's own device for COMn (n from 1), which a port opens when the settings name
// no other: /dev/ttyS<n-1> on Linux, \\.\COMn on Windows (the form that reaches COM10 and
// above too).
QString DefaultDevicePath(int comNumber);
