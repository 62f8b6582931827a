#pragma once

// What SerialPort on Windows decides without a device: where a port name opens, the
// device control block for a line, and what a failure code tells a person. Internal to
// ha_serial; pure, so that a table can check it.

#include "serial/line_settings.h"

#include <QByteArray>
#include <QString>

#include <windows.h>

namespace serial_device {

// Where a port name opens: a bare name such as COM1 or COM12 in the device namespace
// (\\.\COM12; COM10 and up open only there), anything with a slash or backslash as given.
QString SystemLocation(const QString &portName);

// Fills the fields of `dcb` that make `line`: the speed, the character, the flow control.
// Raw binary: no byte is dropped or replaced, none but XON and XOFF under their own flow
// control has a meaning, and a line error (framing, parity, overrun) aborts nothing. DTR
// is on while the port is open, RTS too unless RTS/CTS flow control drives it. With XON/XOFF,
// XOFF goes out when fewer than a quarter of `inputQueue` bytes are free, XON when no more
// than a quarter wait. Leaves DCBlength and the reserved fields alone.
void SetLine(DCB &dcb, const SerialLineSettings &line, DWORD inputQueue);

// Why opening a device failed with `error` (GetLastError), in the words the Linux link
// uses: "does not exist", "busy: held by another program", else the system's own text.
QByteArray OpenFailure(DWORD error);

// Why a device is gone, from the `error` of a call on its open handle that failed
// (ClearCommError, ReadFile, WriteFile): "the device is no longer open" for a handle that
// is not one, "the device hung up" for a device that was removed or hung up (a USB adapter
// pulled out), "the device reports an error" for any other failure. Null for 0.
const char *GoneReason(DWORD error);

} // namespace serial_device
