#include "net/socket_exception.h"

ESocketException ESocketException::FromStatus(const SysStatus &status)
{
    return ESocketException(status.ToString(), status.Error());
}

std::string ESocketException::Reason() const
{
    return m_systemError != 0 ? SysStatus::Describe(m_systemError) : what();
}

ESocketException ESocketException::FromErrno(const char *step, int error)
{
    return FromStatus(SysStatus::Failed(step, error));
}
