#include "platform/sys_status.h"

#include <cstring>

std::string SysStatus::Describe(int error)
{
    return std::strerror(error);
}
