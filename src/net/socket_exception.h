#pragma once

#include "platform/sys_status.h"

#include <stdexcept>
#include <string>

// An error of the socket layer: a failing step of listening, or a send on a connection
// that is no longer open. The text names the step and, for an error the system reports,
// its number and description.
class ESocketException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;

    // "<step>: error #<errno>: <description>" for a failed system call.
    static ESocketException FromStatus(const SysStatus &status);
    static ESocketException FromErrno(const char *step, int error);
};
