#pragma once

#include <QString>

#include <optional>

// What the command line asks of a program.
struct CommandLine {
    bool headless = false;
    // --set-password: store a password read from standard input, start no server.
    bool setPassword = false;
    // The settings file: --config FILE made absolute, or else Config.INI beside the program
    // or in the user's configuration folder (DefaultSettingsLocation), the latter said in
    // one line on standard error.
    QString iniPath;
    // Set when the program ends at once with this code: 0 after --help or --version
    // (printed on standard output), 2 after an unknown argument, a --config without its
    // file or one in a folder that does not exist (said on standard error).
    std::optional<int> exitCode;
};

// The programs' shared options: --help, --version, --headless, --config FILE (also
// --config=FILE) and --set-password. `program` names the program in errors; `usage` is
// its own help text.
CommandLine ParseCommandLine(int argc, char **argv, const char *program, const char *usage);
