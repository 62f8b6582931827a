#pragma once

#include <QtGlobal>

// Figures of a running process read from /proc; `pid` 0 means this process.
qint64 ResidentKiB(qint64 pid = 0);
qint64 CpuMs(qint64 pid = 0);       // user + system time
int OpenDescriptors(qint64 pid = 0);
