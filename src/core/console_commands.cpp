#include "core/console_commands.h"

#include "core/server_core.h"
#include "core/serial_command_context.h"

namespace {

const QByteArray kFrom = "Received from web console : '";

// The interpreter's view of the console: its replies are gathered for the one asking.
class ConsoleContext final : public SerialCommandContext
{
public:
    using SerialCommandContext::SerialCommandContext;

    void SendText(const QByteArray &text) override { m_reply += text; }
    void RequestClose() override {}

    QByteArray Reply() const
    {
        QByteArray reply = m_reply;
        while (reply.endsWith('\n') || reply.endsWith('\r'))
            reply.chop(1);
        return reply;
    }

private:
    QByteArray m_reply;
};

} // namespace

ConsoleLineResult SendConsoleLine(ServerCore &core, const QByteArray &line)
{
    core.AppendLog(kFrom + line + '\'');
    SerialLink *serial = core.Serial();
    if (!serial->IsPortOpen() || serial->IsPortLost())
        return ConsoleLineResult::PortClosed;
    return serial->WriteText(line + "\n\r") ? ConsoleLineResult::Sent : ConsoleLineResult::NotTaken;
}

QByteArray RunConsolePortCommand(ServerCore &core, const QByteArray &word)
{
    core.AppendLog(kFrom + word + '\'');
    ConsoleContext context(core.Serial());
    ExecuteCommand(word, context);
    const QByteArray reply = context.Reply();
    core.AppendLog(reply);
    return reply;
}
