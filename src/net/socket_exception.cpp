#include "net/socket_exception.h"

ESocketException ESocketException::FromStatus(const SysStatus &status)
{
    return ESocketException(status.ToString());
}

ESocketException ESocketException::FromErrno(const char *step, int error)
{
    return FromStatus(SysStatus::Failed(step, error));
}
