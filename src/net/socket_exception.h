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
    explicit ESocketException(const std::string &message, int systemError = 0)
        : std::runtime_error(message), m_systemError(systemError) {}

    // "<step>: error #<number>: <description>" for a failed system call.
    static ESocketException FromStatus(const SysStatus &status);
    static ESocketException FromErrno(const char *step, int error);

    // The system's error number, 0 for an error of our own ("listen: port not assigned").
    int SystemError() const { return m_systemError; }
    // What went wrong in a few words: the system's description, or the whole text.
    std::string Reason() const;

private:
    int m_systemError;
};
