#include "app/help_text.h"

const char kHeadlessEndText[] = "SIGTERM, SIGINT or SIGHUP saves the settings and exits.\n";

const char kWindowEndText[] =
    "SIGTERM, SIGINT or SIGHUP, and the end of the desktop session, save the settings.\n";

const char kConfigOptionText[] =
    "  --config FILE   the settings file (default: Config.INI beside the program file, or\n"
    "                  in ~/.config/ha-server when the program's folder is not writable)\n";

const char kServiceOptionText[] = "";

QByteArray HelpClosingText(const QByteArray &iniPath, const char *program)
{
    return "Without --config the settings file is " + iniPath + " here. Its defaults: port 8888,\n"
           "welcome \"HA V0.9\", COM1 /dev/ttyS0 at 9600 bit/s 8N1. The manual: man " + program + "\n";
}
