#include "app/console_text.h"

#include <algorithm>
#include <array>

namespace {

// The bytes that send an entry past the plain-ASCII shortcut, looked up rather than tested
// one condition after another: every byte of every log line passes through here.
constexpr std::array<bool, 256> kNeedsLook = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[b] = b == '\\' || (b < 32 && b != '\t') || b >= 127;
    return table;
}();

// The length of the valid UTF-8 character that starts at `at` (1 for ASCII), or 0 when
// none does: a stray continuation byte, a lead byte that never starts one (0xC0, 0xC1,
// 0xF5 and up), a character cut short, an overlong form, a surrogate or a code point past
// U+10FFFF.
qsizetype Utf8Length(const char *at, const char *end)
{
    const quint8 lead = quint8(*at);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    // The bounds of the second byte; the lead bytes with narrower bounds are what rule
    // out the overlong forms, the surrogates and the code points past U+10FFFF.
    quint8 low = 0x80;
    quint8 high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (end - at < length)
        return 0;
    const quint8 second = quint8(at[1]);
    if (second < low || second > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if ((quint8(at[i]) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// Whether the valid UTF-8 character at `at`, `length` bytes long, is one a terminal obeys
// rather than shows: a C1 control (U+0080-U+009F), or a control of bidirectional text
// (U+202A-U+202E, U+2066-U+2069), which can show a line reversed or its parts reordered.
bool IsControlCharacter(const char *at, qsizetype length)
{
    const quint8 second = quint8(at[1]);
    if (length == 2)
        return quint8(at[0]) == 0xC2 && second <= 0x9F;
    if (length != 3 || quint8(at[0]) != 0xE2)
        return false;
    const quint8 third = quint8(at[2]);
    return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// How many bytes from `at` on are to be escaped (0: none, the character there stays), and
// in `step` how many bytes that decision covers.
qsizetype BytesToEscape(const char *at, const char *end, qsizetype &step)
{
    const quint8 b = quint8(*at);
    step = 1;
    if (b < 0x80)
        return b == '\\' || (b < 32 && b != '\t') || b == 127 ? 1 : 0;
    step = Utf8Length(at, end);
    if (step == 0) {
        // A byte of no character: a terminal reading 8-bit controls takes 0x80-0x9F for
        // C1 controls, and one reading UTF-8 shows the rest as it pleases.
        step = 1;
        return 1;
    }
    return IsControlCharacter(at, step) ? step : 0;
}

} // namespace

QByteArray EscapeForConsole(const QByteArray &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Nearly every entry is plain ASCII text: hand it back shared instead of looking at
    // each byte again.
    const auto needsLook = [](char c) { return kNeedsLook[quint8(c)]; };
    if (std::none_of(text.cbegin(), text.cend(), needsLook))
        return text;

    // Text beyond ASCII is mostly left as it is too, so the copy begins only at the first
    // byte that must change; until then `out` stays empty.
    const char *const begin = text.cbegin();
    const char *const end = text.cend();
    const char *kept = begin;     // the bytes from here on are not in `out` yet
    QByteArray out;
    for (const char *at = begin; at != end;) {
        qsizetype step = 1;
        const qsizetype escaped = BytesToEscape(at, end, step);
        if (escaped > 0) {
            if (kept == begin)
                out.reserve(text.size() + 8);
            out.append(kept, at - kept);
            for (const char *b = at; b != at + escaped; ++b) {
                if (*b == '\\') {
                    out += "\\\\";
                } else {
                    out += "\\x";
                    out += kHex[quint8(*b) >> 4];
                    out += kHex[quint8(*b) & 15];
                }
            }
            kept = at + escaped;
        }
        at += step;
    }
    if (kept == begin)
        return text;
    out.append(kept, end - kept);
    return out;
}
