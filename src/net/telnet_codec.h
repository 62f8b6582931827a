#pragma once

// The telnet protocol (RFC 854) as a client's terminal program speaks it, reduced to what
// a line-based session needs: the client's typed bytes, without its option negotiation,
// with its line ends as CR LF. No I/O: the transport around it moves the bytes.

#include <QByteArray>
#include <QByteArrayView>

// Incremental: a command or line end split across reads is taken whole, so input may be
// given in pieces of any size. Every option is refused, except that the server itself
// offers ECHO while a password is typed, so that the client does not show it; that one
// option is negotiated as RFC 1143 says, which keeps both sides from answering each other
// without end.
class TelnetCodec
{
public:
    // Takes the next bytes from the client. Returns its data, every command and
    // subnegotiation removed and each CR NUL made CR LF: `in` itself when nothing in it
    // needs that (a typed line, the common case: nothing is copied), else a view of
    // `buffer`, which it overwrites. Appends to `replies` the answers to send back.
    QByteArrayView Decode(QByteArrayView in, QByteArray &buffer, QByteArray &replies);

    // The bytes to send for `out`: each byte 255 doubled, nothing else changed. Returns
    // `out` itself when it holds no 255, else a view of `buffer`, which it overwrites.
    static QByteArrayView Encode(QByteArrayView out, QByteArray &buffer);

    // Whether the client should stop showing what it types. Returns the bytes to send
    // now: an offer to echo (the client then leaves echoing to us, and we echo nothing),
    // or its withdrawal; nothing when the option is already where it should be, or while
    // an earlier offer awaits its answer (the answer then brings what is still needed).
    QByteArray SetHidden(bool hidden);

private:
    enum class State : quint8 {
        Data,       // between commands
        AfterCr,    // between commands, the last data byte a CR
        Iac,        // after IAC
        Option,     // after IAC and one of WILL, WONT, DO, DONT
        Sub,        // inside a subnegotiation
        SubIac,     // inside a subnegotiation, after IAC
    };
    // Where our side of ECHO stands, the RFC 1143 way: on, off, or asked for and not
    // answered yet.
    enum class Echo : quint8 { No, WantYes, Yes, WantNo };

    qsizetype PlainRun(QByteArrayView in, qsizetype from) const;
    void TakeData(QByteArrayView run, QByteArray &buffer);
    void Negotiate(quint8 verb, quint8 option, QByteArray &replies);
    void NegotiateEcho(bool clientWantsIt, QByteArray &replies);

    State m_state = State::Data;
    quint8 m_verb = 0;          // in State::Option
    Echo m_echo = Echo::No;
    bool m_hidden = false;      // what SetHidden asked for
};
