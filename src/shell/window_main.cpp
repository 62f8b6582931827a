// The window face of ha-server, built as a module the program loads only when it runs
// with a window, so that a headless server never maps the widget and GUI libraries.
#include "headless_console.h"
#include "server_settings.h"
#include "shell_text.h"
#include "tcp_srv_form.h"

#include <QApplication>
#include <QMessageBox>

#include <memory>

extern "C" Q_DECL_EXPORT int HaServerRunWindow(int argc, char **argv, const char *defaultPassword)
{
    QApplication app(argc, argv);
    std::unique_ptr<TTcpSrvForm> form;
    try {
        form = std::make_unique<TTcpSrvForm>(IniPathBeside(QCoreApplication::applicationFilePath()),
                                             QByteArray(defaultPassword));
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
