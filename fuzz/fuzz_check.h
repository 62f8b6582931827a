/*
 * Turns a failed check into a readable report and an abort. FUZZ_CHECK_EQ evaluates each side once
 * and compares them with ==. On a mismatch, Shown renders each side as quoted C-style text, for
 * one byte array or a list of them. FailCheck then prints the place, the check's source text and
 * that detail, and aborts.
 */
#pragma once

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <cstdlib>

// Checks for the fuzz targets. A failed check prints what was expected and aborts, which
// libFuzzer reports as a crash and keeps the input that caused it.

// `bytes` as C-style text, so that control bytes and line ends show in the report.
inline QByteArray Escaped(const QByteArray &bytes)
{
    QByteArray out = "\"";
    for (char c : bytes) {
        // Unsigned, so a byte such as 0xe9 (233) takes the u >= 127 branch and prints as \xe9, and
        // 0x07 is padded to \x07.
        const auto u = quint8(c);
        if (c == '\\' || c == '"')
            out += '\\' + QByteArray(1, c);
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (u < 32 || u >= 127)
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out + '"';
}

inline QByteArray Shown(const QByteArray &bytes)
{
    return Escaped(bytes);
}

inline QByteArray Shown(const QList<QByteArray> &list)
{
    QByteArray out = "[";
    for (const QByteArray &item : list)
        out += (out.size() > 1 ? ", " : "") + Escaped(item);
    return out + ']';
}

[[noreturn]] inline void FailCheck(const char *file, int line, const char *what,
                                   const QByteArray &detail = {})
{
    // FUZZ_CHECK passes no detail, so its report ends with an empty line.
    std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what, detail.constData());
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition))                                                                      \
            FailCheck(__FILE__, __LINE__, #condition);                                         \
    } while (false)

// Each side is bound to a reference and evaluated once, so a call such as RunSession does not run
// again to build the report.
#define FUZZ_CHECK_EQ(actual, expected)                                                        \
    do {                                                                                       \
        const auto &fuzzActual = (actual);                                                     \
        const auto &fuzzExpected = (expected);                                                 \
        if (!(fuzzActual == fuzzExpected))                                                     \
            FailCheck(__FILE__, __LINE__, #actual " == " #expected,                            \
                      "  actual:   " + Shown(fuzzActual) + "\n  expected: "                    \
                          + Shown(fuzzExpected));                                              \
    } while (false)
