#pragma once

#include <QByteArray>

// The lines of the programs' help that differ by system; each ends with its line end.

// What ends the headless server, saving the settings first.
extern const char kHeadlessEndText[];
// What ends the window program, or its session, saving the settings first.
extern const char kWindowEndText[];
// The --config option, with where the settings file is without it.
extern const char kConfigOptionText[];
// The option by which the system's service manager starts the headless server; empty where
// the service manager starts it as any other program.
extern const char kServiceOptionText[];

// The end of --help: the settings file this run would use (`iniPath`), its defaults, and
// where the manual of `program` is.
QByteArray HelpClosingText(const QByteArray &iniPath, const char *program);
