#pragma once

#include "serial/serial_link.h"
#include "sessions/command_interpreter.h"

// The interpreter's view of the shared serial link; who asked, and where the replies go,
// is left to each kind of asker.
class SerialCommandContext : public CommandContext
{
public:
    explicit SerialCommandContext(SerialLink *serial) : m_serial(serial) {}

    bool IsPortOpen() override { return m_serial->IsPortOpen(); }
    int ComPort() override { return m_serial->ComPort(); }
    void SetComPort(int number) override { m_serial->SetComPort(number); }
    bool OpenPort() override { return m_serial->OpenPort(); }
    void ClosePort() override { m_serial->ClosePort(); }
    bool WriteText(const QByteArray &text) override { return m_serial->WriteText(text); }

protected:
    SerialLink *m_serial;
};
