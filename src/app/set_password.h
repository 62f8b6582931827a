#pragma once

#include <QString>

// --set-password: reads a password from standard input (on a terminal without showing it,
// asked twice) and stores it in the settings file at `iniPath` with the save's rules,
// keeping everything else in the file. Starts no server and prints nothing on standard
// output. The exit code: 0 stored; 1 the save failed (its error on standard error, the
// file as it was); 2 no password, an empty one, two that differ, or a settings file that
// does not load.
int RunSetPassword(const QString &iniPath, const char *program);
