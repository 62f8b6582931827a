// ha-server: relays TCP clients to a home-automation controller on a serial port, with the
// operator's window, or without it when asked.
#include "app/command_line.h"
#include "core/error_text.h"
#include "app/headless_console.h"
#include "platform/process.h"
#include "core/server_core.h"
#include "settings/server_settings.h"
#include "app/set_password.h"
#include "ui/tcp_srv_form.h"
#include "ui/window_text.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <memory>

namespace {

constexpr char kUsage[] =
    "Usage: ha-server [--headless] [--config FILE] [--set-password]\n"
    "Relays TCP clients to a home-automation controller on a serial port, with the\n"
    "operator's window.\n"
    "\n"
    "  --headless      run without a window; the activity log goes to standard output\n"
    "                  (ha-serverd does the same without loading any window library)\n"
    "  --config FILE   the settings file (default: Config.INI beside the program file, or\n"
    "                  in ~/.config/ha-server when the program's folder is not writable)\n"
    "  --set-password  read a new server password from standard input, store it in the\n"
    "                  settings file and exit; no window opens, no server starts\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "When the settings file holds no password, HA_DEFAULT_PASSWORD must supply one.\n";

int RunWindow(int argc, char **argv, const QString &iniPath)
{
    QApplication app(argc, argv);
    // Ties the windows to the desktop entry of the same name, and gives the prompt and the
    // boxes the program's icon too.
    QGuiApplication::setDesktopFileName(QStringLiteral("ha-server"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ha-server.png")));
    std::unique_ptr<TTcpSrvForm> form;
    try {
        form = std::make_unique<TTcpSrvForm>(iniPath, qgetenv("HA_DEFAULT_PASSWORD"));
    } catch (const ESettingsError &error) {
        const QString message = QString::fromLocal8Bit(error.what());
        PrintErrorLine(message);
        QMessageBox::critical(nullptr, ApplicationTitle(QCoreApplication::applicationFilePath()),
                              ErrorBoxText(message));
        return 2;
    }
    // On standard error only: a box would stand between the operator and a server that is
    // meant to start as it always has.
    WarnIfPasswordEmpty(form->Core()->Settings().Password);
    WarnIfOthersMayRead(iniPath);
    form->CreateSetupDialog();
    form->show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    const CommandLine line = ParseCommandLine(argc, argv, "ha-server", kUsage);
    if (line.exitCode)
        return *line.exitCode;
    IgnoreStraySignals();
    if (line.setPassword)
        return RunSetPassword(line.iniPath, "ha-server");
    RaiseDescriptorLimit();
    return line.headless ? RunHeadlessServer(argc, argv, line.iniPath) : RunWindow(argc, argv, line.iniPath);
}
