#pragma once

#include <string>

// The outcome of a system call: success, or the step that failed with the system's error
// number, kept for the caller to decide on and to word. The number is errno on Linux, and
// GetLastError's or WSAGetLastError's on Windows.
class SysStatus
{
public:
    SysStatus() = default;
    static SysStatus Failed(const char *step, int error) { return SysStatus(step, error); }

    bool ok() const { return m_error == 0; }
    // The system's error number; 0 on success.
    int Error() const { return m_error; }
    const char *Step() const { return m_step; }
    // "<step>: error #<number>: <the system's description>".
    std::string ToString() const;

    // The system's description of its error number `error`, in UTF-8 and without a line
    // end or a closing full stop.
    static std::string Describe(int error);

private:
    SysStatus(const char *step, int error) : m_step(step), m_error(error) {}

    const char *m_step = "";
    int m_error = 0;
};
