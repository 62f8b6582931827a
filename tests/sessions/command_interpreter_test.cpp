#include "command_interpreter.h"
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
    for (const char *word : {"help", "HELP", "hElP"}) {
        FakeContext context;
        ExecuteCommand(word, context);
        EXPECT_EQ(context.replies, kHelp) << word;
    }
    for (const char *word : {"exit", "EXIT", "ExIt"}) {
        FakeContext context;
        ExecuteCommand(word, context);
        EXPECT_EQ(context.closeRequests, 1) << word;
        EXPECT_TRUE(context.replies.isEmpty()) << word;
    }
    for (const char *word : {"com?", "COM?", "Com?"}) {
        FakeContext context;
        context.comPort = 2;
        ExecuteCommand(word, context);
        EXPECT_EQ(context.replies, QList<QByteArray>{"Current Port3\n\r"}) << word;
    }
    for (const char *word : {"close", "CLOSE", "cLoSe"}) {
        FakeContext context;
        context.open = true;
        ExecuteCommand(word, context);
        EXPECT_FALSE(context.open) << word;
        EXPECT_EQ(context.replies, QList<QByteArray>{"Close Port\n\r"}) << word;
    }
    for (const char *word : {"com1", "COM1", "cOm2", "COM2"}) {
        FakeContext context;
        ExecuteCommand(word, context);
        const QByteArray number(1, word[3]);
        EXPECT_EQ(context.replies, QList<QByteArray>{"Port Open on Com" + number + "\n\r"}) << word;
        EXPECT_EQ(context.comPort + 1, number.toInt()) << word;
    }
}

TEST(ExecuteCommand, EveryOtherLineGoesToTheControllerWithLfCr)
{
    const QList<QByteArray> lines = {"help ", " com?", "", "com3", "a\rb", QByteArray("x\0y", 3),
                                     "hel", "\xc8XIT", "exit\x01"};
    for (const QByteArray &line : lines) {
        FakeContext context;
        context.open = true;
        ExecuteCommand(line, context);
        EXPECT_TRUE(context.replies.isEmpty()) << line.toHex().constData();
        EXPECT_EQ(context.closeRequests, 0);
        EXPECT_EQ(context.written, QList<QByteArray>{line + "\n\r"}) << line.toHex().constData();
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
