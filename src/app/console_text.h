#pragma once

#include <QByteArray>

// One log entry as a line of a console, so that nothing a client sends can drive the
// operator's terminal or show a line other than it is. Written as \xHH, each byte: every
// byte below 32 except tab, the byte 127, every byte that is no part of a valid UTF-8
// character (among them the C1 controls of 8-bit terminals), and the UTF-8 characters
// that are controls: the C1 controls U+0080-U+009F and the controls of bidirectional text
// U+202A-U+202E and U+2066-U+2069. The backslash is written as \\. The rest of valid
// UTF-8 text stays as it is.
QByteArray EscapeForConsole(const QByteArray &text);
