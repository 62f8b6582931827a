#pragma once

// Log lines as the BoundedOutput tests feed them and read them back.
#include "platform/bounded_output.h"

#include <QByteArray>

// `count` lines of 100 bytes each from `first` on, as BoundedOutput writes them.
inline QByteArray Lines(int first, int count)
{
    QByteArray lines;
    for (int i = first; i < first + count; ++i)
        lines += QByteArray::number(i).rightJustified(8, '0') + QByteArray(91, '.') + '\n';
    return lines;
}

// Appends each line of `lines` without a flush in between, as one event's log lines come.
inline void AppendAll(BoundedOutput &out, const QByteArray &lines)
{
    for (const QByteArray &line : lines.split('\n')) {
        if (!line.isEmpty())
            out.AppendLine(line);
    }
}
