#pragma once

#include <QByteArray>

// The headless server as the Windows service "ha-server".
//
// Threads: main() hands its thread to the Service Control Manager's dispatcher
// (StartServiceCtrlDispatcherW), which runs the control handler on it. ServiceMain runs on
// a thread the dispatcher starts, and that thread is the server's one thread: it creates
// the Qt application and runs the same headless server as the console does, event loop and
// all. Nothing of Qt runs on the main thread before that, so Qt takes ServiceMain's thread
// for its main thread. The control handler only reports the stop and sets an event, which
// the event loop watches: the stop then runs on the loop as a termination signal does on
// Linux, saving the settings and quitting.
//
// The status the manager sees: SERVICE_START_PENDING from the start, SERVICE_RUNNING once
// the listener listens (where systemd is told READY=1), SERVICE_STOP_PENDING on a stop or
// the system's shut-down, SERVICE_STOPPED at the end: with NO_ERROR after exit code 0,
// otherwise ERROR_SERVICE_SPECIFIC_ERROR with the exit code as the service's own (2: a
// setting keeps the server from starting, or the service's command line is wrong; 1: the
// listener cannot start, or the save at the stop failed).
//
// The activity log and the error output go to ServiceLogPath (ha-server.log beside the
// settings file), kept under 10 MiB with one predecessor (ha-server.log.1); the start, the
// stop, the warnings and the errors go to the Event Log too (ServiceEventLog).

// Runs the service until it stops; `argc` and `argv` are main()'s, "--service" first after
// the program, and `usage` the program's help. The process's exit code: the server's, or 2
// when the program was not started by the Service Control Manager (said on standard error).
int RunWindowsService(int argc, char **argv, const char *usage);

// The server listens: SERVICE_RUNNING, and `status` as the start's event. Nothing when the
// process is not the service, or after the first time.
void ReportServiceRunning(const QByteArray &status);
