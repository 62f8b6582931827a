#include "line_editing.h"

qsizetype ApplyLineEditing(QByteArray &pending, QByteArrayView piece)
{
    qsizetype lowest = pending.size();
    for (char c : piece) {
        if (c == '\b') {
            if (!pending.isEmpty())
                pending.chop(1);
            lowest = qMin(lowest, pending.size());
        } else if (c == '\t') {
            pending.append(8 - pending.size() % 8, ' ');
        } else {
            pending.append(c);
        }
    }
    return lowest;
}

qsizetype FindLineEnd(const QByteArray &pending, qsizetype from)
{
    const qsizetype at = pending.indexOf("\r\n", from);
    return at < 0 ? -1 : at + 2;
}

QByteArray StripTrailingLineEnds(QByteArray line)
{
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    return line;
}
