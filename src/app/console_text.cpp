#include "console_text.h"

#include <algorithm>

QByteArray EscapeForConsole(const QByteArray &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    const auto needsEscape = [](char c) {
        const quint8 b = quint8(c);
        return c == '\\' || (b < 32 && c != '\t') || b == 127;
    };
    // Nearly every entry is plain text: hand it back shared instead of copying it byte by byte.
    if (std::none_of(text.cbegin(), text.cend(), needsEscape))
        return text;
    QByteArray out;
    out.reserve(text.size());
    for (char c : text) {
        const quint8 b = quint8(c);
        if (c == '\\') {
            out += "\\\\";
        } else if ((b < 32 && c != '\t') || b == 127) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}
