// Fuzzes command matching (ExecuteCommand) against a recording context.
//
// A client's line either is one of the six command words or goes to the controller; a line
// taken for the wrong one either drives the server or is lost, so each line must have
// exactly the one outcome that a plain comparison of the words gives.
//
// Input layout: [flags] [line]. Flags give the state the line meets: bit 0 a port is open,
// bit 1 opening a port succeeds, bits 2-3 the port number selected (0 is COM1), bit 4 what
// the write to the controller reports.

#include "sessions/command_interpreter.h"
#include "fuzz_check.h"

#include <QList>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Records every action in order; queries are answered from the flags and not recorded.
class RecordingContext : public CommandContext
{
public:
    explicit RecordingContext(quint8 flags)
        : m_portOpen(flags & 1), m_openSucceeds(flags & 2), m_comPort((flags >> 2) & 3),
          m_writeResult(flags & 16)
    {
    }

    void SendText(const QByteArray &text) override { actions.append("SendText " + text); }
    void RequestClose() override { actions.append("RequestClose"); }
    bool IsPortOpen() override { return m_portOpen; }
    int ComPort() override { return m_comPort; }
    void SetComPort(int number) override
    {
        actions.append("SetComPort " + QByteArray::number(number));
        m_comPort = number;
    }
    bool OpenPort() override
    {
        actions.append("OpenPort");
        m_portOpen = m_openSucceeds;
        return m_portOpen;
    }
    void ClosePort() override
    {
        actions.append("ClosePort");
        m_portOpen = false;
    }
    bool WriteText(const QByteArray &text) override
    {
        actions.append("WriteText " + text);
        return m_writeResult;
    }

    QList<QByteArray> actions;

private:
    bool m_portOpen;
    bool m_openSucceeds;
    int m_comPort;
    bool m_writeResult;
};

// The command word a line is, by folding A-Z to a-z and nothing else, or empty.
QByteArray CommandWord(const QByteArray &line)
{
    QByteArray folded = line;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    }
    static const std::array<QByteArray, 6> kWords = {"exit", "help", "com?", "close", "com1",
                                                     "com2"};
    for (const QByteArray &word : kWords) {
        if (folded == word)
            return word;
    }
    return {};
}

QList<QByteArray> ExpectedActions(const QByteArray &line, quint8 flags)
{
    const bool portOpen = flags & 1;
    const bool openSucceeds = flags & 2;
    const int comPort = (flags >> 2) & 3;
    const QByteArray word = CommandWord(line);

    if (word == "exit")
        return {"RequestClose"};
    if (word == "help")
        return {"SendText Help\n\r", "SendText com? - get current port\n\r",
                "SendText close - close port\n\r", "SendText com1 - open comm1\n\r",
                "SendText com2 - open comm2\n\r", "SendText exit - disconnect\n\r"};
    if (word == "com?")
        return {"SendText Current Port" + QByteArray::number(comPort + 1) + "\n\r"};
    if (word == "close")
        return {"ClosePort", "SendText Close Port\n\r"};
    if (word == "com1" || word == "com2") {
        if (portOpen)
            return {"SendText Close port first\n\r"};
        const int number = word == "com1" ? 0 : 1;
        return {"SetComPort " + QByteArray::number(number), "OpenPort",
                openSucceeds ? "SendText Port Open on Com" + QByteArray::number(number + 1) + "\n\r"
                             : QByteArray("SendText Unable to open port\n\r")};
    }
    return {"WriteText " + line + "\n\r"};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const quint8 flags = data[0];
    const QByteArray line(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    RecordingContext context(flags);
    ExecuteCommand(line, context);
    FUZZ_CHECK_EQ(context.actions, ExpectedActions(line, flags));
    return 0;
}
