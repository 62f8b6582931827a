// A secret piped to standard input on Windows: one line whatever its ending, what follows
// left for the next reader, the end of input told from an empty line, and a line too long
// cut so that the caller can tell.
#include "platform/terminal_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <windows.h>

namespace {

// Standard input reads `input` from a pipe whose writer has closed, while alive.
class PipedInput
{
public:
    explicit PipedInput(const QByteArray &input) : m_saved(::GetStdHandle(STD_INPUT_HANDLE))
    {
        HANDLE write = nullptr;
        if (!::CreatePipe(&m_read, &write, nullptr, 65536))
            return;
        DWORD written = 0;
        ::WriteFile(write, input.constData(), DWORD(input.size()), &written, nullptr);
        ::CloseHandle(write);
        ::SetStdHandle(STD_INPUT_HANDLE, m_read);
    }
    ~PipedInput()
    {
        ::SetStdHandle(STD_INPUT_HANDLE, m_saved);
        if (m_read)
            ::CloseHandle(m_read);
    }

private:
    HANDLE m_saved;
    HANDLE m_read = nullptr;
};

TEST(TerminalInputWindows, APipedLineComesWithoutItsEnding)
{
    struct Case {
        QByteArray input;
        qsizetype maxBytes;
        std::vector<std::optional<QByteArray>> lines;   // one per read, in order
    };
    const Case cases[] = {
        {"secret\n", 100, {"secret", std::nullopt}},
        {"secret\r\n", 100, {"secret"}},
        {"secret\r", 100, {"secret", std::nullopt}},
        {"secret", 100, {"secret", std::nullopt}},
        {"", 100, {std::nullopt}},
        {"\n", 100, {QByteArray(""), std::nullopt}},
        {"one\ntwo\n", 100, {"one", "two", std::nullopt}},
        {"abcdefghij\nnext\n", 4, {"abcde", "next"}},   // 4 kept, and one more to tell
    };
    for (const Case &one : cases) {
        const PipedInput piped(one.input);
        EXPECT_FALSE(terminal::InputIsTerminal());
        for (const std::optional<QByteArray> &wanted : one.lines) {
            EXPECT_EQ(terminal::ReadInputLine(one.maxBytes), wanted) << one.input.toStdString();
        }
    }
}

} // namespace
