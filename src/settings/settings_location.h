#pragma once

#include <QString>

// Where a program keeps its settings when the command line names no file.
struct SettingsLocation {
    QString iniPath;
    // True for Config.INI beside the program; false for the user's own configuration folder.
    bool besideProgram = true;
};

// Config.INI beside the program file `programFile` when the user may write the program's
// folder, or the folder already holds a Config.INI (or a link to one) that the user may
// write. Otherwise Config.INI in the user's own configuration folder:
// $XDG_CONFIG_HOME/ha-server (an absolute XDG_CONFIG_HOME only), else ~/.config/ha-server.
// That folder, and any folder missing on the way to it, is made readable and writable by
// the user alone (0700), so the save can create the file there (its owner's alone too). A
// folder that cannot be made is left to the save, whose error names the file.
//
// On Windows the user's folder is %LOCALAPPDATA%\ha-server (an absolute LOCALAPPDATA only,
// else the system's Local AppData folder of the user); made where missing, it takes the
// security of the Local AppData folder, which is the user's own. Whether the user may write
// the program's folder is tried, not guessed: a temporary file is made there and goes at once.
SettingsLocation DefaultSettingsLocation(const QString &programFile);

// The running program's file; `argv0` where the system cannot say (it may be a bare name
// found on the PATH).
QString RunningProgramFile(const char *argv0);
