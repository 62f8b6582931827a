#include "platform/unique_fd.h"

#include <winsock2.h>

// On Windows a UniqueFd holds a Winsock socket, and nothing else: a SOCKET narrowed to an
// int (Windows keeps handle values within 32 bits), INVALID_SOCKET being -1.
void UniqueFd::Reset(int descriptor)
{
    if (m_fd >= 0)
        ::closesocket(SOCKET(m_fd));
    m_fd = descriptor;
}
