#include "app/windows_service_log.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

QString ServiceLogPath(const QString &iniPath)
{
    return QFileInfo(iniPath).absolutePath() + QStringLiteral("/ha-server.log");
}

int OpenAppendOnly(const QString &path, unsigned long &error)
{
    // Append access alone, without write access: the system puts every write at the end.
    const HANDLE file = ::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(),
                                      FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND);
    if (fd < 0) {
        error = ERROR_TOO_MANY_OPEN_FILES;
        ::CloseHandle(file);
    }
    return fd;
}

ServiceEventLog::ServiceEventLog()
    : m_source(::RegisterEventSourceW(nullptr, L"ha-server"))
{
}

ServiceEventLog::~ServiceEventLog()
{
    if (m_source)
        ::DeregisterEventSource(m_source);
}

void ServiceEventLog::Report(Event event, const QString &text, bool failed)
{
    if (!m_source)
        return;
    WORD type = EVENTLOG_INFORMATION_TYPE;
    if (event == Warning)
        type = EVENTLOG_WARNING_TYPE;
    else if (event == Error || (event == Stopped && failed))
        type = EVENTLOG_ERROR_TYPE;
    const std::wstring wide = text.toStdWString();
    const wchar_t *strings[] = {wide.c_str()};
    ::ReportEventW(m_source, type, 0, event, nullptr, 1, 0, strings, nullptr);
}
