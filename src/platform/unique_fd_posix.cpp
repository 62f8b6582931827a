#include "platform/unique_fd.h"

#include <unistd.h>

void UniqueFd::Reset(int descriptor)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = descriptor;
}
