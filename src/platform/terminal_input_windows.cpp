#include "platform/terminal_input.h"

#include <QString>

#include <atomic>

#include <windows.h>

namespace terminal {

struct HiddenInput::Saved {
    DWORD mode;
};

namespace {

HANDLE Input()
{
    return ::GetStdHandle(STD_INPUT_HANDLE);
}

// The console's input mode, when standard input is a console.
std::optional<DWORD> ConsoleMode()
{
    DWORD mode = 0;
    if (!::GetConsoleMode(Input(), &mode))
        return std::nullopt;
    return mode;
}

// The mode to put back should Ctrl+C or the console's closing end the program while input
// is hidden: the console is the shell's too, and left without echo it would look broken.
std::atomic<DWORD> g_restore;

BOOL WINAPI RestoreOnControl(DWORD)
{
    ::SetConsoleMode(Input(), g_restore.load());
    return FALSE;           // the next handler, or the system's, goes on as before
}

// Keeps a byte of the line while the line is no longer than `maxBytes`: one byte more
// than that tells the caller it was longer.
void Keep(QByteArray &line, char byte, qsizetype maxBytes)
{
    if (line.size() <= maxBytes)
        line.append(byte);
}

// From a pipe or a file, a byte at a time: what follows the line stays unread for whoever
// reads next.
std::optional<QByteArray> ReadFileLine(qsizetype maxBytes)
{
    QByteArray line;
    bool any = false;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        // A pipe whose writer has closed fails (ERROR_BROKEN_PIPE): the end of input.
        if (!::ReadFile(Input(), &c, 1, &n, nullptr) || n == 0)
            return any ? std::optional<QByteArray>(line) : std::nullopt;
        any = true;
        if (c == '\n' || c == '\r')
            return line;
        Keep(line, c, maxBytes);
    }
}

// From the console, in UTF-16, a character at a time, written out in UTF-8. A line the
// console edits ends in CR LF, both there together: the LF is taken too, so that the next
// line does not start with an empty one. Ctrl+Z is the console's end of input, as for the
// C library.
std::optional<QByteArray> ReadConsoleLine(qsizetype maxBytes, bool edited)
{
    QByteArray line;
    bool any = false;
    wchar_t units[2];
    int count = 0;                  // 1, or 2 for a surrogate pair
    const auto read = [&](wchar_t &unit) {
        DWORD n = 0;
        return ::ReadConsoleW(Input(), &unit, 1, &n, nullptr) && n == 1;
    };
    for (;;) {
        wchar_t unit = 0;
        if (!read(unit) || unit == 0x1A) {
            if (unit == 0x1A && edited) {
                while (read(unit) && unit != L'\n') {
                }
            }
            return any ? std::optional<QByteArray>(line) : std::nullopt;
        }
        any = true;
        if (unit == L'\r' || unit == L'\n') {
            if (unit == L'\r' && edited)
                read(unit);
            return line;
        }
        units[count++] = unit;
        if (count == 1 && QChar::isHighSurrogate(unit))
            continue;
        for (const char byte : QString::fromWCharArray(units, count).toUtf8())
            Keep(line, byte, maxBytes);
        count = 0;
    }
}

} // namespace

bool InputIsTerminal()
{
    return ConsoleMode().has_value();
}

HiddenInput::HiddenInput()
{
    const std::optional<DWORD> before = ConsoleMode();
    if (!before)
        return;
    m_saved.reset(new Saved{*before});
    g_restore = *before;
    ::SetConsoleCtrlHandler(RestoreOnControl, TRUE);
    ::SetConsoleMode(Input(), *before & ~DWORD(ENABLE_ECHO_INPUT));
}

HiddenInput::~HiddenInput()
{
    if (!m_saved)
        return;
    ::SetConsoleMode(Input(), m_saved->mode);
    ::SetConsoleCtrlHandler(RestoreOnControl, FALSE);
}

std::optional<QByteArray> ReadInputLine(qsizetype maxBytes)
{
    const std::optional<DWORD> mode = ConsoleMode();
    return mode ? ReadConsoleLine(maxBytes, *mode & ENABLE_LINE_INPUT) : ReadFileLine(maxBytes);
}

} // namespace terminal
