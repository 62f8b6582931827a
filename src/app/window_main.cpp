// ha-server: relays TCP clients to a home-automation controller on a serial port, with the
// operator's window, or without it when asked.
#include "app/command_line.h"
#include "app/console_text.h"
#include "core/error_text.h"
#include "app/headless_console.h"
#include "app/help_text.h"
#include "platform/process.h"
#include "core/server_core.h"
#include "settings/server_settings.h"
#include "app/set_password.h"
#include "platform/termination_signals.h"
#include "settings/store_password.h"
#include "ui/choose_password_dlg.h"
#include "ui/tcp_srv_form.h"
#include "ui/window_text.h"
#include "web/web_start.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSessionManager>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// The lines that differ by system come from help_text.
const std::string kUsage = std::string(
    "Usage: ha-server [--headless] [--config FILE] [--set-password]\n"
    "Relays TCP clients to a home-automation controller on a serial port, with the\n"
    "operator's window.\n"
    "\n"
    "  --headless      run without a window; the activity log goes to standard output\n"
    "                  (ha-serverd does the same without loading any window library)\n")
    + kConfigOptionText +
    "  --set-password  read a new server password from standard input, store it in the\n"
    "                  settings file and exit; no window opens, no server starts\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "When the settings file holds no password, HA_DEFAULT_PASSWORD supplies one; without\n"
    "it the window asks for a new one (the headless server exits with status 2).\n"
    + kWindowEndText;

// A start that cannot go on: said on standard error and in an error box.
int StartFailed(const std::exception &error, int exitCode)
{
    const QString message = QString::fromLocal8Bit(error.what());
    PrintErrorLine(message);
    QMessageBox::critical(nullptr, ApplicationTitle(QCoreApplication::applicationFilePath()),
                          ErrorBoxText(message));
    return exitCode;
}

// The main window on the settings of `iniPath`. With no password in the file and none from
// the installation (the first run from a desktop's menu, where no variable can be set),
// the operator chooses one, stored at once as --set-password stores it. Null when the
// start cannot go on; `exitCode` then says why: 2 for a setting, or Cancel at the choice;
// 1 when the chosen password could not be stored.
std::unique_ptr<TTcpSrvForm> CreateForm(const QString &iniPath, int &exitCode)
{
    try {
        try {
            return std::make_unique<TTcpSrvForm>(iniPath, qgetenv("HA_DEFAULT_PASSWORD"));
        } catch (const EMissingPassword &missing) {
            const std::optional<QByteArray> chosen = ChooseServerPassword(iniPath);
            if (!chosen) {
                PrintErrorLine(QString::fromLocal8Bit(missing.what()));
                exitCode = 2;
                return nullptr;
            }
            StorePassword(iniPath, *chosen);
            return std::make_unique<TTcpSrvForm>(iniPath, QByteArray());
        }
    } catch (const ESettingsError &error) {
        exitCode = StartFailed(error, 2);
    } catch (const EIniFileException &error) {
        exitCode = StartFailed(error, 1);
    }
    return nullptr;
}

// The system ends the program (a termination signal) or the desktop session is ending:
// the settings are saved without a box, which nobody may be there to answer. A failed
// save is said on standard error and ends the program with 1, as the headless faces do.
// True when saved.
bool SaveForTheSystem(TTcpSrvForm &form)
{
    try {
        form.Core()->SaveSettings();
        return true;
    } catch (const std::exception &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        QCoreApplication::exit(1);
        return false;
    }
}

int RunWindow(int argc, char **argv, const QString &iniPath)
{
    QApplication app(argc, argv);
    // Ties the windows to the desktop entry of the same name, and gives the prompt and the
    // boxes the program's icon too.
    QGuiApplication::setDesktopFileName(QStringLiteral("ha-server"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ha-server.png")));
    int exitCode = 0;
    const std::unique_ptr<TTcpSrvForm> form = CreateForm(iniPath, exitCode);
    if (!form)
        return exitCode;
    // On standard error only: a box would stand between the operator and a server that is
    // meant to start as it always has.
    QByteArray webWarning;
    std::unique_ptr<QObject> web;
    try {
        web = StartWebConsole(form->Core(), &webWarning);
    } catch (const EWebStartError &error) {
        return StartFailed(error, 1);
    }
    PrintStartWarnings(form->Core()->Settings().Password, iniPath, webWarning);
    form->CreateSetupDialog();
    // The box that follows says what failed; this line says where, for whoever started it
    // from a terminal. The window goes on, so that Setup can pick another port.
    const auto sayOnStandardError = [](const QByteArray &line) {
        const QByteArray out = EscapeForConsole(line) + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    };
    QObject::connect(form->Core(), &ServerCore::CannotListen, form.get(), sayOnStandardError);
    QObject::connect(form->Core(), &ServerCore::PortNotOpened, form.get(), sayOnStandardError);

    // Ended by the system: saved, and over at once, also from inside a modal window (every
    // event loop ends, and no new one starts).
    TerminationSignals signals_;
    QObject::connect(&signals_, &TerminationSignals::Received, form.get(), [&form] {
        if (SaveForTheSystem(*form))
            QCoreApplication::exit(0);
    });
    // A log-out or shut-down: the session manager asks for the data first and ends the
    // program after, through the window's close, which saves once more. The program stays
    // until then, in case the log-out is cancelled.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, form.get(),
                     [&form](QSessionManager &) { SaveForTheSystem(*form); });

    form->show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    UseParentConsole();
    const CommandLine line = ParseCommandLine(argc, argv, "ha-server", kUsage.c_str());
    if (line.exitCode)
        return *line.exitCode;
    IgnoreStraySignals();
    if (line.setPassword)
        return RunSetPassword(line.iniPath, "ha-server");
    RaiseDescriptorLimit();
    return line.headless ? RunHeadlessServer(argc, argv, line.iniPath) : RunWindow(argc, argv, line.iniPath);
}
