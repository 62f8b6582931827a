#pragma once

#include <QString>

// What the Windows service writes beside the Service Control Manager's status: its activity
// log, a file, and its start, stop, warnings and errors in the Windows Event Log.

// The activity log's file: ha-server.log beside the settings file at `iniPath` (with the
// installer's --config, %ProgramData%\ha-server\ha-server.log).
QString ServiceLogPath(const QString &iniPath);

// Opens the file at `path` for appending, made when missing with its folder's security: a
// C runtime descriptor, or -1 with the Win32 error in `error`. Each write lands at the
// file's end, whoever cut it meanwhile, and the file is shared for reading, writing and
// deleting, so that RotateLogFile can copy and cut it while it is open.
int OpenAppendOnly(const QString &path, unsigned long &error);

// The Event Log's source "ha-server" in the Application log (the installer registers it,
// with ha-serverd.exe as its message file). Each event carries one text, which the message
// of its identifier (event_messages.mc, "%1") shows alone.
class ServiceEventLog
{
public:
    enum Event : unsigned short {
        Started = 1,        // information: where the server listens
        Stopped = 2,        // information, or an error with the exit code
        Warning = 3,        // a serial port that did not open, a risky setting at start
        Error = 4,          // an error the server reports, a failed save, a failed start
    };

    ServiceEventLog();
    ~ServiceEventLog();
    ServiceEventLog(const ServiceEventLog &) = delete;
    ServiceEventLog &operator=(const ServiceEventLog &) = delete;

    // Reports `text` as `event`; `failed` makes a Stopped event an error. Nothing when the
    // Event Log cannot be reached. Safe from any thread.
    void Report(Event event, const QString &text, bool failed = false);

private:
    void *m_source;
};
