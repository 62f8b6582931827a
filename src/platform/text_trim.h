#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The system's one notion of trimming: bytes 0 to 32 (blanks and control characters)
// go from both ends; everything inside stays.
QByteArray TrimControl(QByteArrayView text);
