// ha-serverd: the server without a window, for services. It links no widget or GUI
// library, so an idle server stays small.
#include "command_line.h"
#include "headless_console.h"
#include "process.h"

namespace {

constexpr char kUsage[] =
    "Usage: ha-serverd\n"
    "Relays TCP clients to a home-automation controller on a serial port, without a\n"
    "window: the activity log goes to standard output, errors to standard error.\n"
    "SIGTERM or SIGINT saves the settings and exits.\n"
    "\n"
    "  --headless   accepted for the same command line as ha-server; changes nothing\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Settings live in Config.INI beside the program file. When it holds no password,\n"
    "HA_DEFAULT_PASSWORD must supply one.\n";

} // namespace

int main(int argc, char **argv)
{
    const CommandLine line = ParseCommandLine(argc, argv, "ha-serverd", kUsage);
    if (line.exitCode)
        return *line.exitCode;
    RaiseDescriptorLimit();
    return RunHeadlessServer(argc, argv);
}
