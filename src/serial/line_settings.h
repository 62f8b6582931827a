#pragma once

#include <QtGlobal>

// How the serial line to the controller runs, on every port alike: the speed, the shape of
// each character and how either side holds the other back. A plain value: the settings
// fill it from Config.INI, the link applies it each time it opens a device. The defaults
// are the line the server has always used: 9600 bit/s, 8N1, no flow control.
enum class SerialParity { None, Even, Odd, Mark, Space };
enum class SerialFlow { None, RtsCts, XonXoff };

struct SerialLineSettings {
    qint32 Speed = 9600;                    // bit/s, both directions
    int DataBits = 8;                       // 5 to 8
    SerialParity Parity = SerialParity::None;
    int StopBits = 1;                       // 1 or 2
    SerialFlow Flow = SerialFlow::None;     // with XonXoff the bytes 17 and 19 are no data

    // Bits the line carries for one character: the start bit, the data, the parity bit and
    // the stop bits.
    int BitsPerCharacter() const { return 1 + DataBits + (Parity == SerialParity::None ? 0 : 1) + StopBits; }

    friend bool operator==(const SerialLineSettings &, const SerialLineSettings &) = default;
};
