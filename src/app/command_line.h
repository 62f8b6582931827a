#pragma once

#include <optional>

// What the command line asks of a program.
struct CommandLine {
    bool headless = false;
    // Set when the program ends at once with this code: 0 after --help or --version
    // (printed on standard output), 2 after an unknown argument (said on standard error).
    std::optional<int> exitCode;
};

// The programs' shared options: --help, --version and --headless. `program` names the
// program in errors; `usage` is its own help text.
CommandLine ParseCommandLine(int argc, char **argv, const char *program, const char *usage);
