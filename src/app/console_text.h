#pragma once

#include <QByteArray>

// One log entry as a line of a console: every byte below 32 except tab, the byte 127 and
// the backslash written as \xHH (the backslash as \\), so that nothing a client sends can
// drive the operator's terminal.
QByteArray EscapeForConsole(const QByteArray &text);
