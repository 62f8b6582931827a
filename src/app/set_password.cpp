#include "app/set_password.h"

#include "app/headless_console.h"
#include "settings/password_form.h"
#include "settings/server_settings.h"
#include "settings/store_password.h"
#include "platform/terminal_input.h"

#include <cstdio>
#include <optional>

namespace {

// Longer than any password the file can hold, so such a one is refused rather than cut.
constexpr qsizetype kMostInputBytes = 4096;

std::optional<QByteArray> Ask(const char *prompt)
{
    std::optional<QByteArray> answer;
    {
        // Hidden before the prompt shows: nothing typed after it may be seen.
        const terminal::HiddenInput hidden;
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        answer = terminal::ReadInputLine(kMostInputBytes);
    }
    std::fputc('\n', stderr);       // the Enter typed was not shown either
    return answer;
}

int Refuse(const char *program, const char *why)
{
    std::fprintf(stderr, "%s: %s; the settings file is unchanged\n", program, why);
    return 2;
}

} // namespace

int RunSetPassword(const QString &iniPath, const char *program)
{
    std::optional<QByteArray> password;
    if (terminal::InputIsTerminal()) {
        password = Ask("New server password: ");
        const std::optional<QByteArray> again = password ? Ask("The same again: ") : std::nullopt;
        if (password && again != password)
            return Refuse(program, "the two passwords differ");
    } else {
        password = terminal::ReadInputLine(kMostInputBytes);
    }
    if (!password)
        return Refuse(program, "no password on standard input");
    if (const QByteArray why = PasswordRefusal(*password); !why.isEmpty())
        return Refuse(program, why.constData());

    try {
        StorePassword(iniPath, *password);
    } catch (const ESettingsError &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    } catch (const EIniFileException &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 1;
    }
    return 0;
}
