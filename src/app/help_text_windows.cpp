#include "app/help_text.h"

const char kHeadlessEndText[] =
    "Ctrl+C, Ctrl+Break, closing the console or stopping the service saves the\n"
    "settings and exits.\n";

const char kWindowEndText[] =
    "Ctrl+C, Ctrl+Break or closing the console, and the end of the Windows session,\n"
    "save the settings.\n";

const char kConfigOptionText[] =
    "  --config FILE   the settings file (default: Config.INI beside the program file, or\n"
    "                  in %LOCALAPPDATA%\\ha-server when the program's folder is not\n"
    "                  writable)\n";

const char kServiceOptionText[] =
    "  --service       run as the Windows service ha-server: only for the Service\n"
    "                  Control Manager, as the installer registers the service\n";

// No manual page on Windows, so no program named.
QByteArray HelpClosingText(const QByteArray &iniPath, const char * /*program*/)
{
    return "Without --config the settings file is " + iniPath + " here. Its defaults: port 8888,\n"
           "welcome \"HA V0.9\", COM1 at 9600 bit/s 8N1.\n";
}
