#include "platform/sys_status.h"

std::string SysStatus::ToString() const
{
    return std::string(m_step) + ": error #" + std::to_string(m_error) + ": " + Describe(m_error);
}
