#pragma once

#include <QtGlobal>

// False in a build with sanitizers, whose quarantine and shadow memory make resident
// memory say nothing about the program's own use.
#ifdef HA_SANITIZED
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

// Figures of a running process read from /proc; `pid` 0 means this process.
qint64 ResidentKiB(qint64 pid = 0);
qint64 PeakResidentKiB(qint64 pid = 0);     // the most it has been resident
qint64 CpuMs(qint64 pid = 0);       // user + system time
int OpenDescriptors(qint64 pid = 0);
