#pragma once

#include <QByteArray>

class ServerCore;

// What the operator asks of the running server from outside the window (the web console):
// a line for the controller and the port commands, carried out as a client's line is, on
// the core's thread, each logged with where it came from. They take no client's place.

enum class ConsoleLineResult {
    Sent,           // queued for the controller, LF CR after it
    PortClosed,     // no port is open, or its device is lost: nothing queued
    NotTaken,       // the controller's queue had no room for it: dropped, as the link logs
};

// `line` holds no CR or LF and is no longer than a client's may be: the caller sees to
// that (OutsideLineRefusal).
ConsoleLineResult SendConsoleLine(ServerCore &core, const QByteArray &line);

// `word` is one of "close", "com1", "com2". Returns the reply a client would be sent,
// without its LF CR; it is logged too.
QByteArray RunConsolePortCommand(ServerCore &core, const QByteArray &word);
