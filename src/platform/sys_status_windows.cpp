#include "platform/sys_status.h"

#include <QString>

#include <windows.h>

std::string SysStatus::Describe(int error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // The system's sentences end in a full stop and a line end, and a few run over several
    // lines; here they stand inside a line of ours.
    QString described = QString::fromWCharArray(text, int(length)).simplified();
    ::LocalFree(text);
    while (described.endsWith(u'.'))
        described.chop(1);
    if (described.isEmpty())
        return "Unknown error " + std::to_string(error);
    return described.toStdString();
}
