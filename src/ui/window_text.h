#pragma once

#include <QString>

// Texts and figures of the windows, kept apart from widgets so they can be tested alone.

// The application's title from its program file: the name without its folder and without
// everything from its first dot, first character upper case, the rest lower case
// ("/usr/bin/ha-server" gives "Ha-server").
QString ApplicationTitle(const QString &programFile);

// The activity log keeps at most 201 lines: an entry added to a log of more than 200
// first deletes the 50 oldest.
constexpr int kLogMaxLines = 200;
constexpr int kLogTrimLines = 50;
constexpr int LogLinesToDelete(int lineCount)
{
    return lineCount > kLogMaxLines ? kLogTrimLines : 0;
}

// Where a window of `outer` size goes to sit in the middle of a `screen`: truncating
// division, no clamping, so a window larger than the screen gets a negative position.
constexpr int CentredOrigin(int screen, int outer)
{
    return (screen - outer) / 2;
}
