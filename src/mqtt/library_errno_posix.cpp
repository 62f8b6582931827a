#include "mqtt/library_errno.h"

#include <cstring>

QByteArray LibraryErrnoText(int error)
{
    return QByteArray(std::strerror(error));
}
