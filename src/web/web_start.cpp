#include "web/web_start.h"

#include "core/server_core.h"
#include "web/web_console.h"

std::unique_ptr<QObject> StartWebConsole(ServerCore *core, QByteArray *warning)
{
    warning->clear();
    if (!core->Settings().Web.Enabled())
        return nullptr;
    auto console = std::make_unique<WebConsole>(core);
    *warning = console->StartWarning();
    return console;
}
