#include "web/web_start.h"

#include "core/server_core.h"

// A build without civetweb: the console is off, and asking for it is an error.
std::unique_ptr<QObject> StartWebConsole(ServerCore *core, QByteArray *warning)
{
    warning->clear();
    if (core->Settings().Web.Enabled())
        throw EWebStartError("this build of the server has no web console: [WEB] PORT cannot be used");
    return nullptr;
}
