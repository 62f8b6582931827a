/*
 * Builds socket exceptions naming the failing step, the error number and its system text.
 */
#include "socket_exception.h"

#include <cstring>

ESocketException ESocketException::FromErrno(const char *step, int error)
{
    return ESocketException(std::string(step) + ": error #" + std::to_string(error) + ": "
                            + std::strerror(error));
}
