#include "sessions/command_interpreter.h"

#include <QStringBuilder>

#include <array>

namespace {

enum class Command { Exit, Help, ComQuery, Close, Com1, Com2, None };

// Folds only A-Z, as the command words are plain ASCII; a byte of another code page that
// a locale would fold must not turn a controller line into a command. The lengths are
// compared first: that alone rules out nearly every line for the controller.
bool SameWord(const QByteArray &line, QByteArrayView word)
{
    if (line.size() != word.size())
        return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

Command Match(const QByteArray &line)
{
    static constexpr std::array<std::pair<QByteArrayView, Command>, 6> kWords{{
        {"exit", Command::Exit},
        {"help", Command::Help},
        {"com?", Command::ComQuery},
        {"close", Command::Close},
        {"com1", Command::Com1},
        {"com2", Command::Com2},
    }};
    for (const auto &[word, command] : kWords) {
        if (SameWord(line, word))
            return command;
    }
    return Command::None;
}

QByteArray PortNumberText(CommandContext &context)
{
    return QByteArray::number(context.ComPort() + 1);
}

void OpenComPort(int number, CommandContext &context)
{
    if (context.IsPortOpen()) {
        context.SendText("Close port first\n\r");
        return;
    }
    context.SetComPort(number);
    if (context.OpenPort())
        context.SendText("Port Open on Com" + PortNumberText(context) + "\n\r");
    else
        context.SendText("Unable to open port\n\r");
}

} // namespace

bool CommandContext::WriteLine(const QByteArray &line)
{
    // Built in one allocation of the final size, not copied and then grown.
    return WriteText(line % "\n\r");
}

void ExecuteCommand(const QByteArray &line, CommandContext &context)
{
    switch (Match(line)) {
    case Command::Exit:
        context.RequestClose();
        return;
    case Command::Help:
        for (const char *text : {"Help\n\r", "com? - get current port\n\r", "close - close port\n\r",
                                 "com1 - open comm1\n\r", "com2 - open comm2\n\r",
                                 "exit - disconnect\n\r"})
            context.SendText(text);
        return;
    case Command::ComQuery:
        context.SendText("Current Port" + PortNumberText(context) + "\n\r");
        return;
    case Command::Close:
        context.ClosePort();
        context.SendText("Close Port\n\r");
        return;
    case Command::Com1:
        OpenComPort(0, context);
        return;
    case Command::Com2:
        OpenComPort(1, context);
        return;
    case Command::None:
        context.WriteLine(line);
        return;
    }
}
