#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

// Reading a secret from standard input, typed at a terminal or piped in.
namespace terminal {

// True when standard input is a terminal (a console on Windows).
bool InputIsTerminal();

// While alive, a terminal on standard input does not show what is typed; the previous
// setting comes back at destruction, and also when SIGINT, SIGTERM or SIGHUP ends the
// program meanwhile (on Windows Ctrl+C, Ctrl+Break or the console's closing). Nothing
// happens when standard input is no terminal.
class HiddenInput
{
public:
    HiddenInput();
    ~HiddenInput();
    HiddenInput(const HiddenInput &) = delete;
    HiddenInput &operator=(const HiddenInput &) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;     // the terminal's settings before; null: unchanged
};

// One line from standard input, without its line end (LF, CR or CR LF); what came before
// the end of input when it ends without a line end; nothing when it ends at once or fails.
// At most `maxBytes` are kept: a longer line comes back cut to one byte more than that, so
// the caller can tell.
std::optional<QByteArray> ReadInputLine(qsizetype maxBytes);

} // namespace terminal
