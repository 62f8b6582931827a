#include "app/command_line.h"

#include "app/console_text.h"
#include "app/help_text.h"
#include "settings/settings_location.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

CommandLine ParseCommandLine(int argc, char **argv, const char *program, const char *usage)
{
    CommandLine line;
    const auto usageError = [&](const std::string &what) {
        std::fprintf(stderr, "%s: %s\n%s", program, what.c_str(), usage);
        line.exitCode = 2;
        return line;
    };
    std::optional<QString> config;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            // What this run would use, so that nobody has to guess where the settings are.
            const SettingsLocation location = DefaultSettingsLocation(RunningProgramFile(argv[0]));
            const QByteArray closing = HelpClosingText(location.iniPath.toLocal8Bit(), program);
            std::printf("%s\n%s", usage, closing.constData());
            line.exitCode = 0;
            return line;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::printf("%s %s\n", program, HA_VERSION);
            line.exitCode = 0;
            return line;
        }
        if (std::strcmp(argument, "--headless") == 0) {
            line.headless = true;
        } else if (std::strcmp(argument, "--set-password") == 0) {
            line.setPassword = true;
        } else if (std::strcmp(argument, "--config") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usageError("--config needs the settings file's path");
            config = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strncmp(argument, "--config=", 9) == 0 && argument[9] != '\0') {
            config = QString::fromLocal8Bit(argument + 9);
        } else {
            return usageError(std::string("unknown argument '") + argument + "'");
        }
    }
    if (!config) {
        const SettingsLocation location = DefaultSettingsLocation(RunningProgramFile(argv[0]));
        line.iniPath = location.iniPath;
        // Chosen by the rule above rather than named: said, so nobody has to guess.
        const QByteArray said = "Settings file: " + EscapeForConsole(line.iniPath.toLocal8Bit()) + '\n';
        std::fwrite(said.constData(), 1, size_t(said.size()), stderr);
        std::fflush(stderr);
        return line;
    }
    // Absolute, but not resolved: a link stays a link, and its target is what the save
    // replaces.
    const QFileInfo file(*config);
    line.iniPath = QDir::cleanPath(file.absoluteFilePath());
    const QFileInfo folder(QFileInfo(line.iniPath).absolutePath());
    if (!folder.isDir()) {
        std::fprintf(stderr, "%s: --config %s: the folder %s does not exist\n", program,
                     config->toLocal8Bit().constData(), folder.filePath().toLocal8Bit().constData());
        line.exitCode = 2;
    }
    return line;
}
