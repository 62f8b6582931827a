#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Line editing of a logged-in client's input, applied byte by byte to each piece as it
// arrives, against `pending` (the bytes not yet handed on as lines):
// - a backspace (8) deletes the last pending byte, if any, and is itself dropped;
// - a tab (9) becomes blanks up to the next multiple of 8 of the pending length;
// - every other byte, CR, LF, 127 and 0 included, is appended unchanged.
// Returns the lowest position of `pending` that changed, so a search for the line end
// need not look again at what came before it.
qsizetype ApplyLineEditing(QByteArray &pending, QByteArrayView piece);

// Position just past the first CR LF in `pending` at or after `from`, or -1.
// Only the pair CR LF ends a line; a CR or an LF alone does not.
qsizetype FindLineEnd(const QByteArray &pending, qsizetype from = 0);

// `line` without every trailing CR and LF, in any number and order.
QByteArray StripTrailingLineEnds(QByteArray line);
