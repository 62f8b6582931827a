#pragma once

#include <optional>

// Runs the headless program as the system's service when its command line asks for that,
// until the service manager stops it, and returns the process's exit code; nothing when the
// command line does not ask, and the program then goes on as on a console. `usage` is the
// program's help text.
//
// On Windows the Service Control Manager starts "ha-serverd.exe --service [--config FILE]"
// (--service first, as the installer registers the service ha-server). systemd starts the
// program as any other and learns of its readiness through NotifyServiceReady, so on Linux
// nothing asks for this.
std::optional<int> RunAsServiceWhenAsked(int argc, char **argv, const char *usage);
