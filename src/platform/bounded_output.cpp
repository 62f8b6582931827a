#include "platform/bounded_output.h"

QByteArray BoundedOutput::DroppedNotice(qint64 dropped)
{
    return QByteArray::number(dropped) + (dropped == 1 ? " log line was" : " log lines were")
        + " dropped: the output was not being read";
}
