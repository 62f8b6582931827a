#include "command_line.h"

#include <cstdio>
#include <cstring>

CommandLine ParseCommandLine(int argc, char **argv, const char *program, const char *usage)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            line.exitCode = 0;
            return line;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", program, HA_VERSION);
            line.exitCode = 0;
            return line;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            line.headless = true;
            continue;
        }
        std::fprintf(stderr, "%s: unknown argument '%s'\n%s", program, argv[i], usage);
        line.exitCode = 2;
        return line;
    }
    return line;
}
