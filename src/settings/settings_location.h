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
SettingsLocation DefaultSettingsLocation(const QString &programFile);
