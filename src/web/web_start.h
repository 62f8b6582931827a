#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>
#include <stdexcept>

class ServerCore;

// The web console could not start: the port is taken, or the address is not the machine's.
class EWebStartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The web console of `core` listening as its [WEB] asks, owned by the caller (it must go
// before the core); nothing when [WEB] names no port. `warning` gets the warning to give
// at the start, or nothing. Throws EWebStartError when it cannot listen.
std::unique_ptr<QObject> StartWebConsole(ServerCore *core, QByteArray *warning);
