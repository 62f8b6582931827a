#include "core/outside_line.h"

QByteArray OutsideLineRefusal(const QByteArray &line, qint64 lineMax)
{
    if (line.contains('\r') || line.contains('\n'))
        return "the line holds CR or LF";
    if (line.size() + 2 > lineMax)
        return "the line is longer than " + QByteArray::number(lineMax - 2) + " bytes";
    return {};
}
