#include "net/telnet_codec.h"

#include <cstring>

namespace {

// Command bytes after IAC.
enum : quint8 {
    kSe = 240,      // end of subnegotiation
    kSb = 250,      // start of subnegotiation
    kWill = 251,
    kWont = 252,
    kDo = 253,
    kDont = 254,
    kIac = 255,
};
constexpr char kIacChar = char(kIac);
constexpr quint8 kEchoOption = 1;

void AppendCommand(QByteArray &out, quint8 verb, quint8 option)
{
    const char command[] = {kIacChar, char(verb), char(option)};
    out.append(command, sizeof command);
}

// Where the next IAC in `in` is at or after `from`; -1 when there is none.
qsizetype NextIac(QByteArrayView in, qsizetype from)
{
    if (from >= in.size())
        return -1;
    const void *found = std::memchr(in.data() + from, kIac, size_t(in.size() - from));
    return found ? static_cast<const char *>(found) - in.data() : -1;
}

} // namespace

QByteArrayView TelnetCodec::Decode(QByteArrayView in, QByteArray &buffer, QByteArray &replies)
{
    qsizetype i = 0;
    if (m_state == State::Data || m_state == State::AfterCr) {
        i = PlainRun(in, 0);
        if (i == in.size()) {
            if (i > 0)
                m_state = in.back() == '\r' ? State::AfterCr : State::Data;
            return in;
        }
    }
    buffer.clear();
    buffer.reserve(in.size());      // the data is never longer than the input
    TakeData(in.first(i), buffer);
    while (i < in.size()) {
        const quint8 byte = quint8(in[i]);
        switch (m_state) {
        case State::Data:
        case State::AfterCr:
            if (byte == kIac) {
                m_state = State::Iac;
                ++i;
            } else if (byte == 0 && m_state == State::AfterCr) {
                // The NVT's bare CR ends a line like CR LF; the session knows only CR LF.
                buffer.append('\n');
                m_state = State::Data;
                ++i;
            } else {
                const qsizetype end = PlainRun(in, i);
                TakeData(in.sliced(i, end - i), buffer);
                i = end;
            }
            break;
        case State::Iac:
            ++i;
            if (byte == kIac) {
                buffer.append(kIacChar);
                m_state = State::Data;
            } else if (byte >= kWill) {
                m_verb = byte;
                m_state = State::Option;
            } else if (byte == kSb) {
                m_state = State::Sub;
            } else {
                // NOP, AYT, BRK, IP, AO, EC, EL, GA, DM: none means anything to a session
                // that takes whole lines.
                m_state = State::Data;
            }
            break;
        case State::Option:
            ++i;
            m_state = State::Data;
            Negotiate(m_verb, byte, replies);
            break;
        case State::Sub: {
            // The content is dropped as it passes: however long a client makes it, only
            // the state is kept.
            const qsizetype iac = NextIac(in, i);
            if (iac < 0) {
                i = in.size();
            } else {
                m_state = State::SubIac;
                i = iac + 1;
            }
            break;
        }
        case State::SubIac:
            if (byte == kIac) {
                m_state = State::Sub;   // a doubled 255 inside the subnegotiation
                ++i;
            } else if (byte == kSe) {
                m_state = State::Data;
                ++i;
            } else {
                // A command cut the subnegotiation short: take it as the command it is
                // rather than drop the rest of the stream as subnegotiation.
                m_state = State::Iac;
            }
            break;
        }
    }
    return buffer;
}

// The end of the data from `from` on that passes unchanged: the next IAC, or a NUL after a
// CR.
qsizetype TelnetCodec::PlainRun(QByteArrayView in, qsizetype from) const
{
    bool afterCr = m_state == State::AfterCr;
    qsizetype i = from;
    for (; i < in.size(); ++i) {
        const char c = in[i];
        if (c == kIacChar || (c == '\0' && afterCr))
            break;
        afterCr = c == '\r';
    }
    return i;
}

void TelnetCodec::TakeData(QByteArrayView run, QByteArray &buffer)
{
    if (run.isEmpty())
        return;
    buffer.append(run);
    m_state = run.back() == '\r' ? State::AfterCr : State::Data;
}

void TelnetCodec::Negotiate(quint8 verb, quint8 option, QByteArray &replies)
{
    if (option == kEchoOption && (verb == kDo || verb == kDont)) {
        NegotiateEcho(verb == kDo, replies);
        return;
    }
    // Every other option stays off on both sides: a request to turn one on is refused; one
    // to turn it off asks for what already holds and so wants no answer, which is also
    // what keeps a refusal from being answered again.
    if (verb == kWill)
        AppendCommand(replies, kDont, option);
    else if (verb == kDo)
        AppendCommand(replies, kWont, option);
}

// The client's DO ECHO (`clientWantsIt`) or DONT ECHO. An answer to our own offer or
// withdrawal gets no reply, except what SetHidden has asked for since; a request gets one.
void TelnetCodec::NegotiateEcho(bool clientWantsIt, QByteArray &replies)
{
    switch (m_echo) {
    case Echo::No:
        if (clientWantsIt) {
            if (m_hidden)
                m_echo = Echo::Yes;
            AppendCommand(replies, m_hidden ? kWill : kWont, kEchoOption);
        }
        break;
    case Echo::Yes:
        if (!clientWantsIt) {
            m_echo = Echo::No;
            AppendCommand(replies, kWont, kEchoOption);
        }
        break;
    case Echo::WantYes:
        if (!clientWantsIt) {
            m_echo = Echo::No;  // refused: not offered again until SetHidden asks anew
        } else if (m_hidden) {
            m_echo = Echo::Yes;
        } else {
            m_echo = Echo::WantNo;
            AppendCommand(replies, kWont, kEchoOption);
        }
        break;
    case Echo::WantNo:
        if (m_hidden && clientWantsIt) {
            m_echo = Echo::Yes;
        } else if (m_hidden) {
            m_echo = Echo::WantYes;
            AppendCommand(replies, kWill, kEchoOption);
        } else {
            m_echo = Echo::No;  // a DO here answered an earlier offer; our WONT is on its way
        }
        break;
    }
}

QByteArray TelnetCodec::SetHidden(bool hidden)
{
    m_hidden = hidden;
    QByteArray out;
    if (hidden && m_echo == Echo::No) {
        m_echo = Echo::WantYes;
        AppendCommand(out, kWill, kEchoOption);
    } else if (!hidden && m_echo == Echo::Yes) {
        m_echo = Echo::WantNo;
        AppendCommand(out, kWont, kEchoOption);
    }
    return out;
}

QByteArrayView TelnetCodec::Encode(QByteArrayView out, QByteArray &buffer)
{
    qsizetype iac = NextIac(out, 0);
    if (iac < 0)
        return out;
    buffer.clear();
    buffer.reserve(out.size() + 16);
    qsizetype from = 0;
    while (iac >= 0) {
        buffer.append(out.sliced(from, iac + 1 - from));
        buffer.append(kIacChar);
        from = iac + 1;
        iac = NextIac(out, from);
    }
    buffer.append(out.sliced(from));
    return buffer;
}
