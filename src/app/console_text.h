#pragma once

#include <QByteArray>

// One log entry as a line of a console, so that nothing a client sends can drive the
// operator's terminal. Every byte below 32 except tab, the byte 127 and the C1 controls
// in either form (a byte 0x80-0x9F that is no part of a valid UTF-8 character; each of
// the two bytes of U+0080-U+009F in UTF-8) is written as \xHH, the backslash as \\.
// Everything else stays as it is: valid UTF-8 text, and the bytes 0xA0-0xFF of Latin-1.
QByteArray EscapeForConsole(const QByteArray &text);
