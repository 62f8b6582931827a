#include "sessions/command_interpreter.h"
#include "qt_printers.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// Records what a line did; the serial side opens only the ports listed as present.
class FakeContext final : public CommandContext
{
public:
    QList<QByteArray> replies;
    QList<QByteArray> written;
    int closeRequests = 0;
    int openAttempts = 0;
    bool open = false;
    int comPort = 0;
    QList<int> present{0, 1};

    void SendText(const QByteArray &text) override { replies.append(text); }
    void RequestClose() override { ++closeRequests; }
    bool IsPortOpen() override { return open; }
    int ComPort() override { return comPort; }
    void SetComPort(int number) override
    {
        if (!open)
            comPort = number;
    }
    bool OpenPort() override
    {
        ++openAttempts;
        open = open || present.contains(comPort);
        return open;
    }
    void ClosePort() override { open = false; }
    bool WriteText(const QByteArray &text) override
    {
        if (open)
            written.append(text);
        return open;
    }
};

const QList<QByteArray> kHelp = {"Help\n\r", "com? - get current port\n\r", "close - close port\n\r",
                                 "com1 - open comm1\n\r", "com2 - open comm2\n\r",
                                 "exit - disconnect\n\r"};

TEST(ExecuteCommand, WordsInAnyLetterCase)
{
    // The state a command finds, and the state and replies it leaves.
    const struct {
        const char *word;
        bool openBefore;
        int comPortBefore;
        QList<QByteArray> replies;
        int closeRequests;
        bool openAfter;
        int comPortAfter;
    } cases[] = {
        {"help", false, 0, kHelp, 0, false, 0},
        {"HELP", false, 0, kHelp, 0, false, 0},
        {"hElP", false, 0, kHelp, 0, false, 0},
        {"exit", false, 0, {}, 1, false, 0},
        {"EXIT", false, 0, {}, 1, false, 0},
        {"ExIt", false, 0, {}, 1, false, 0},
        {"com?", false, 2, {"Current Port3\n\r"}, 0, false, 2},
        {"COM?", false, 2, {"Current Port3\n\r"}, 0, false, 2},
        {"Com?", false, 2, {"Current Port3\n\r"}, 0, false, 2},
        {"close", true, 0, {"Close Port\n\r"}, 0, false, 0},
        {"CLOSE", true, 0, {"Close Port\n\r"}, 0, false, 0},
        {"cLoSe", true, 0, {"Close Port\n\r"}, 0, false, 0},
        {"com1", false, 0, {"Port Open on Com1\n\r"}, 0, true, 0},
        {"COM1", false, 0, {"Port Open on Com1\n\r"}, 0, true, 0},
        {"cOm2", false, 0, {"Port Open on Com2\n\r"}, 0, true, 1},
        {"COM2", false, 0, {"Port Open on Com2\n\r"}, 0, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        FakeContext context;
        context.open = c.openBefore;
        context.comPort = c.comPortBefore;
        ExecuteCommand(c.word, context);
        EXPECT_EQ(context.replies, c.replies);
        EXPECT_EQ(context.closeRequests, c.closeRequests);
        EXPECT_EQ(context.open, c.openAfter);
        EXPECT_EQ(context.comPort, c.comPortAfter);
        EXPECT_TRUE(context.written.isEmpty()) << "a command reached the controller";
    }
}

TEST(ExecuteCommand, EveryOtherLineGoesToTheControllerWithLfCr)
{
    const QList<QByteArray> lines = {"help ", " com?", "", "com3", "a\rb", QByteArray("x\0y", 3),
                                     "hel", "\xc8XIT", "exit\x01"};
    for (const QByteArray &line : lines) {
        SCOPED_TRACE(line.toHex().toStdString());
        FakeContext context;
        context.open = true;
        ExecuteCommand(line, context);
        EXPECT_TRUE(context.replies.isEmpty());
        EXPECT_EQ(context.closeRequests, 0);
        EXPECT_EQ(context.written, QList<QByteArray>{line + "\n\r"});
    }
}

TEST(ExecuteCommand, ALineForAClosedPortIsLostQuietly)
{
    FakeContext context;
    ExecuteCommand("ON A1", context);
    EXPECT_TRUE(context.replies.isEmpty());
    EXPECT_TRUE(context.written.isEmpty());
}

TEST(ExecuteCommand, OpeningAPort)
{
    FakeContext context;
    context.open = true;
    ExecuteCommand("com2", context);
    EXPECT_EQ(context.replies, QList<QByteArray>{"Close port first\n\r"});
    EXPECT_EQ(context.comPort, 0);
    EXPECT_EQ(context.openAttempts, 0);

    context.replies.clear();
    ExecuteCommand("close", context);
    ExecuteCommand("close", context);
    ExecuteCommand("com1", context);
    EXPECT_EQ(context.replies,
              (QList<QByteArray>{"Close Port\n\r", "Close Port\n\r", "Port Open on Com1\n\r"}));

    FakeContext missing;
    missing.present = {0};
    ExecuteCommand("com2", missing);
    ExecuteCommand("com?", missing);
    EXPECT_EQ(missing.replies, (QList<QByteArray>{"Unable to open port\n\r", "Current Port2\n\r"}));
}

} // namespace
