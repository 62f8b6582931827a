/*
 * Printers that googletest finds by name, used to show QByteArray values and lists of them in
 * failure messages.
 */
#pragma once

#include <QByteArray>
#include <QList>

#include <ostream>

// Shows byte texts in test failures as quoted C strings, control bytes escaped.
inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
    *out << '"';
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '\r')
            *out << "\\r";
        else if (c == '\n')
            *out << "\\n";
        else if (c == '"' || c == '\\')
            *out << '\\' << c;
        else if (b < 32 || b >= 127)
            *out << "\\x" << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        else
            *out << c;
    }
    *out << '"';
}

inline void PrintTo(const QList<QByteArray> &list, std::ostream *out)
{
    *out << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            *out << ", ";
        PrintTo(list[i], out);
    }
    *out << '}';
}
