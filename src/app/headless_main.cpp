// ha-serverd: the server without a window, for services. It links no widget or GUI
// library, so an idle server stays small.
#include "app/command_line.h"
#include "app/headless_console.h"
#include "platform/process.h"
#include "app/help_text.h"
#include "app/service_host.h"
#include "app/set_password.h"

#include <string>

namespace {

// The lines that differ by system come from help_text.
const std::string kUsage = std::string(
    "Usage: ha-serverd [--config FILE] [--set-password]\n"
    "Relays TCP clients to a home-automation controller on a serial port, without a\n"
    "window: the activity log goes to standard output, errors to standard error.\n")
    + kHeadlessEndText + "\n" + kConfigOptionText +
    "  --set-password  read a new server password from standard input, store it in the\n"
    "                  settings file and exit; no server starts\n"
    "  --headless      accepted for the same command line as ha-server; changes nothing\n"
    + kServiceOptionText +
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "When the settings file holds no password, HA_DEFAULT_PASSWORD must supply one.\n";

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> serviceExit = RunAsServiceWhenAsked(argc, argv, kUsage.c_str()))
        return *serviceExit;
    const CommandLine line = ParseCommandLine(argc, argv, "ha-serverd", kUsage.c_str());
    if (line.exitCode)
        return *line.exitCode;
    IgnoreStraySignals();
    if (line.setPassword)
        return RunSetPassword(line.iniPath, "ha-serverd");
    RaiseDescriptorLimit();
    return RunHeadlessServer(argc, argv, line.iniPath);
}
