#pragma once

#include <QByteArray>

class TTcpSrvClient;

// What the listener tells the server above it. Everything of the login (the welcome, the
// prompt, the answer, the hold-offs, admission) happens below; the server hears of its
// log lines and, once a client has logged in, of each of its lines.
class ServerEvents
{
public:
    // One entry for the activity log.
    virtual void Log(const QByteArray &text) = 0;
    // A logged-in client's line, in client->Line(). An error it raises is logged as the
    // client's, and the connection is closed at once.
    virtual void ClientLine(TTcpSrvClient *client) = 0;

protected:
    ~ServerEvents() = default;
};

// What the login is checked against, asked at each use: the operator may change both
// while the server runs.
class LoginPolicy
{
public:
    virtual const QByteArray &Welcome() const = 0;
    virtual const QByteArray &Password() const = 0;

protected:
    ~LoginPolicy() = default;
};
