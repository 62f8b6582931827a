#pragma once

#include <QByteArray>

// What a client's line can act on: the reply channel of that one client, its connection,
// the activity log and the shared serial link. Lets the interpreter run without sockets
// or a port.
class CommandContext
{
public:
    virtual ~CommandContext() = default;

    virtual void SendText(const QByteArray &text) = 0;   // to the client that sent the line
    virtual void RequestClose() = 0;                     // its connection, after this event

    virtual bool IsPortOpen() = 0;
    virtual int ComPort() = 0;                           // 0 is COM1
    virtual void SetComPort(int number) = 0;
    virtual bool OpenPort() = 0;
    virtual void ClosePort() = 0;
    virtual bool WriteText(const QByteArray &text) = 0;
    // `line` followed by LF CR, written as one text; by default through WriteText.
    virtual bool WriteLine(const QByteArray &line);
};

// Carries out one line (already without its trailing CR and LF): one of the command words
// "exit", "help", "com?", "close", "com1", "com2", matched whole with A-Z folded and
// nothing trimmed, or else the line followed by LF CR to the controller. Every reply ends
// in LF CR and goes by its own SendText.
void ExecuteCommand(const QByteArray &line, CommandContext &context);
