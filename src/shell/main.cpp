// ha-server: relays TCP clients to a home-automation controller on a serial port.
#include "headless_console.h"
#include "server_core.h"
#include "server_settings.h"
#include "shell_text.h"
#include "tcp_srv_form.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kUsage[] =
    "Usage: ha-server [--headless]\n"
    "Relays TCP clients to a home-automation controller on a serial port.\n"
    "\n"
    "  --headless   run without a window; the activity log goes to standard output\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Settings live in Config.INI beside the program file. When it holds no password,\n"
    "HA_DEFAULT_PASSWORD must supply one.\n";

int RunHeadless(int argc, char **argv, const QByteArray &defaultPassword)
{
    QCoreApplication app(argc, argv);
    ServerCore core;
    try {
        core.LoadSettings(IniPathBeside(QCoreApplication::applicationFilePath()), defaultPassword);
    } catch (const EMissingPassword &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    }
    HeadlessConsole console(&core);
    console.Start();
    return app.exec();
}

int RunWindow(int argc, char **argv, const QByteArray &defaultPassword)
{
    QApplication app(argc, argv);
    std::unique_ptr<TTcpSrvForm> form;
    try {
        form = std::make_unique<TTcpSrvForm>(IniPathBeside(QCoreApplication::applicationFilePath()),
                                             defaultPassword);
    } catch (const EMissingPassword &error) {
        const QString message = QString::fromLocal8Bit(error.what());
        PrintErrorLine(message);
        QMessageBox::critical(nullptr, ApplicationTitle(QCoreApplication::applicationFilePath()),
                              ErrorBoxText(message));
        return 2;
    }
    form->CreateSetupDialog();
    form->show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("ha-server " HA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
            continue;
        }
        std::fprintf(stderr, "ha-server: unknown argument '%s'\n%s", argv[i], kUsage);
        return 2;
    }
    const QByteArray defaultPassword = qgetenv("HA_DEFAULT_PASSWORD");
    return headless ? RunHeadless(argc, argv, defaultPassword)
                    : RunWindow(argc, argv, defaultPassword);
}
