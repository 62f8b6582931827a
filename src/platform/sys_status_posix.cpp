#include "platform/sys_status.h"

#include <cstring>

std::string SysStatus::ToString() const
{
    return std::string(m_step) + ": error #" + std::to_string(m_error) + ": " + std::strerror(m_error);
}
