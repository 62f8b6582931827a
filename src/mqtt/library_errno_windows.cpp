#include "mqtt/library_errno.h"

#include "platform/sys_status.h"

#include <cstring>

#include <winsock2.h>

QByteArray LibraryErrnoText(int error)
{
    // The C library knows nothing of Winsock's numbers, which the system words.
    if (error >= WSABASEERR)
        return QByteArray::fromStdString(SysStatus::Describe(error));
    return QByteArray(std::strerror(error));
}
