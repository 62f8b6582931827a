// The telnet codec on what real terminal programs send: their opening negotiation, their
// line ends, and the same bytes cut into pieces anywhere, as reads deliver them.
#include "case_name.h"
#include "qt_printers.h"
#include "net/telnet_codec.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <initializer_list>

using namespace Qt::StringLiterals;

namespace {

constexpr char kIac = char(255), kWill = char(251), kWont = char(252), kDo = char(253),
               kDont = char(254), kSb = char(250), kSe = char(240);
constexpr char kEcho = 1, kSga = 3, kStatus = 5, kTtype = 24, kNaws = 31, kTspeed = 32,
               kLflow = 33, kLinemode = 34, kNewEnviron = 39;

QByteArray Bytes(std::initializer_list<char> bytes)
{
    return QByteArray(bytes.begin(), qsizetype(bytes.size()));
}

QByteArray Cmd(char verb, char option)
{
    return Bytes({kIac, verb, option});
}

// IAC SB `option` `content` IAC SE, the content's 255 bytes doubled as a client sends them.
QByteArray Sub(char option, const QByteArray &content)
{
    QByteArray escaped = content;
    escaped.replace(kIac, Bytes({kIac, kIac}));
    return Bytes({kIac, kSb, option}) + escaped + Bytes({kIac, kSe});
}

struct Decoded {
    QByteArray data;
    QByteArray replies;
};

// Feeds `pieces` to `codec` one after another, as successive reads.
Decoded Feed(TelnetCodec &codec, const QList<QByteArray> &pieces)
{
    Decoded out;
    QByteArray buffer;
    for (const QByteArray &piece : pieces)
        out.data.append(codec.Decode(piece, buffer, out.replies));
    return out;
}

struct ClientInput {
    const char *name;
    bool hidden;            // the password prompt's offer to echo went out before
    QByteArray input;
    QByteArray data;        // what the session gets
    QByteArray replies;     // what goes back to the client
};

void PrintTo(const ClientInput &c, std::ostream *out)
{
    *out << c.name;
}

const QByteArray kPuttyOpening = Cmd(kWill, kNaws) + Cmd(kWill, kTspeed) + Cmd(kWill, kTtype)
    + Cmd(kWill, kNewEnviron) + Cmd(kDo, kEcho) + Cmd(kWill, kSga) + Cmd(kDo, kSga);

const ClientInput kClientInputs[] = {
    {"PuttyOpening", false, kPuttyOpening + "secret\r\n"_ba, "secret\r\n"_ba,
     Cmd(kDont, kNaws) + Cmd(kDont, kTspeed) + Cmd(kDont, kTtype) + Cmd(kDont, kNewEnviron)
         + Cmd(kWont, kEcho) + Cmd(kDont, kSga) + Cmd(kWont, kSga)},
    // PuTTY's DO ECHO, come after the prompt's offer, acknowledges it.
    {"PuttyOpeningAtThePrompt", true, kPuttyOpening + "secret\r\n"_ba, "secret\r\n"_ba,
     Cmd(kDont, kNaws) + Cmd(kDont, kTspeed) + Cmd(kDont, kTtype) + Cmd(kDont, kNewEnviron)
         + Cmd(kDont, kSga) + Cmd(kWont, kSga)},
    {"NetkitCharacterMode", true,
     Cmd(kDo, kSga) + Cmd(kWill, kTtype) + Cmd(kWill, kNaws) + Cmd(kWill, kTspeed)
         + Cmd(kWill, kLflow) + Cmd(kWill, kLinemode) + Cmd(kWill, kNewEnviron)
         + Cmd(kDo, kStatus) + Cmd(kDo, kEcho) + "secret\r\0"_ba,
     "secret\r\n"_ba,
     Cmd(kWont, kSga) + Cmd(kDont, kTtype) + Cmd(kDont, kNaws) + Cmd(kDont, kTspeed)
         + Cmd(kDont, kLflow) + Cmd(kDont, kLinemode) + Cmd(kDont, kNewEnviron)
         + Cmd(kWont, kStatus)},
    {"NoTelnetAtAll", false, "secret\n"_ba, "secret\n"_ba, {}},
    {"LineEnds", false, "a\r\0b\r\nc\rd\r\r\0e\0f\r"_ba, "a\r\nb\r\nc\rd\r\r\ne\0f\r"_ba, {}},
    // A window 255 columns wide puts a doubled 255 inside the size report.
    {"Subnegotiations", false,
     "ab"_ba + Sub(kTtype, "\0XTERM"_ba) + "cd"_ba + Sub(kNaws, Bytes({0, kIac, 0, 24})) + "e\r\n"_ba,
     "abcde\r\n"_ba, {}},
    {"SubnegotiationCutShortByACommand", false,
     Bytes({kIac, kSb, kTtype, 0, 'x'}) + Cmd(kWill, kNaws) + "ok"_ba, "ok"_ba,
     Cmd(kDont, kNaws)},
    {"DoubledIac", false, "a"_ba + Bytes({kIac, kIac, 'b', kIac, kIac, kIac, kIac, '\r', kIac, kIac, 0}),
     "a"_ba + Bytes({kIac, 'b', kIac, kIac, '\r', kIac, 0}), {}},
    // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, and SE with no SB; WONT and DONT of what is off.
    {"CommandsWithoutAnswer", false,
     "x"_ba + Bytes({kIac, char(241), kIac, char(242), kIac, char(243), kIac, char(244),
                     kIac, char(245), kIac, char(246), kIac, char(247), kIac, char(248),
                     kIac, char(249), kIac, kSe})
         + "y"_ba + Cmd(kWont, kNaws) + Cmd(kDont, kTtype) + Cmd(kDont, kEcho) + Cmd(kWont, kEcho)
         + "z"_ba,
     "xyz"_ba, {}},
};

class ClientInputTest : public testing::TestWithParam<ClientInput>
{
protected:
    TelnetCodec NewCodec() const
    {
        TelnetCodec codec;
        if (GetParam().hidden)
            codec.SetHidden(true);
        return codec;
    }
};

TEST_P(ClientInputTest, DecodesWhole)
{
    TelnetCodec codec = NewCodec();
    const Decoded decoded = Feed(codec, {GetParam().input});
    EXPECT_EQ(decoded.data, GetParam().data);
    EXPECT_EQ(decoded.replies, GetParam().replies);
}

// Byte by byte, as a terminal in character mode sends, and cut once at every place.
TEST_P(ClientInputTest, DecodesTheSameCutAnywhere)
{
    const QByteArray &input = GetParam().input;
    QList<QByteArray> bytes;
    for (char c : input)
        bytes.append(QByteArray(1, c));
    TelnetCodec codec = NewCodec();
    Decoded decoded = Feed(codec, bytes);
    EXPECT_EQ(decoded.data, GetParam().data) << "byte by byte";
    EXPECT_EQ(decoded.replies, GetParam().replies) << "byte by byte";
    for (qsizetype cut = 1; cut < input.size(); ++cut) {
        codec = NewCodec();
        decoded = Feed(codec, {input.first(cut), input.sliced(cut)});
        EXPECT_EQ(decoded.data, GetParam().data) << "cut at " << cut;
        EXPECT_EQ(decoded.replies, GetParam().replies) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientInputTest, testing::ValuesIn(kClientInputs), CaseName());

// Typed text, the bulk of the traffic, passes through without a copy either way.
TEST(TelnetCodec, PlainBytesPassWithoutACopy)
{
    TelnetCodec codec;
    const QByteArray line = "com?\r\n"_ba;
    QByteArray buffer;
    QByteArray replies;
    EXPECT_EQ(codec.Decode(line, buffer, replies).data(), line.constData());
    EXPECT_EQ(TelnetCodec::Encode(line, buffer).data(), line.constData());
    EXPECT_TRUE(buffer.isNull());
    EXPECT_TRUE(replies.isEmpty());
}

TEST(TelnetCodec, EncodeDoublesEach255AndDecodeTakesItBack)
{
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.append(char(b));
    QByteArray buffer;
    EXPECT_EQ(TelnetCodec::Encode("a"_ba + Bytes({kIac}) + "b"_ba, buffer).toByteArray(),
              "a"_ba + Bytes({kIac, kIac}) + "b"_ba);
    const QByteArray cases[] = {Bytes({kIac}), Bytes({kIac, kIac, 'x', kIac}), everyByte};
    for (const QByteArray &out : cases) {
        const QByteArray sent = TelnetCodec::Encode(out, buffer).toByteArray();
        EXPECT_EQ(sent.size(), out.size() + out.count(kIac));
        TelnetCodec codec;
        const Decoded back = Feed(codec, {sent});
        EXPECT_EQ(back.data, out);
        EXPECT_TRUE(back.replies.isEmpty());
    }
}

// The password prompt's ECHO offer against the client's answers, including answers that
// cross a change of mind on the way: every exchange comes to rest, with the client
// echoing exactly when the input is not hidden.
TEST(TelnetCodec, EchoNegotiationComesToRest)
{
    enum class Act { Hide, Show, ClientDo, ClientDont, ClientWill };
    struct Step {
        Act act;
        QByteArray sent;    // by us in return
    };
    const QByteArray will = Cmd(kWill, kEcho);
    const QByteArray wont = Cmd(kWont, kEcho);
    const struct {
        const char *name;
        QList<Step> steps;
    } exchanges[] = {
        {"offered, acknowledged, withdrawn",
         {{Act::Hide, will}, {Act::Hide, {}}, {Act::ClientDo, {}}, {Act::ClientDo, {}},
          {Act::ClientWill, Cmd(kDont, kEcho)}, {Act::Show, wont}, {Act::Show, {}},
          {Act::ClientDont, {}}, {Act::ClientDo, wont}}},
        {"refused: nothing more said", {{Act::Hide, will}, {Act::ClientDont, {}}, {Act::Show, {}}, {Act::ClientDont, {}}}},
        {"the client takes it back while hidden, then asks again",
         {{Act::Hide, will}, {Act::ClientDo, {}}, {Act::ClientDont, wont}, {Act::ClientDont, {}},
          {Act::ClientDo, will}, {Act::ClientDo, {}}}},
        {"shown before the offer was answered",
         {{Act::Hide, will}, {Act::Show, {}}, {Act::ClientDo, wont}, {Act::ClientDont, {}}, {Act::ClientDo, wont}}},
        {"hidden again before the withdrawal was answered",
         {{Act::Hide, will}, {Act::ClientDo, {}}, {Act::Show, wont}, {Act::Hide, {}},
          {Act::ClientDont, will}, {Act::ClientDo, {}}, {Act::Show, wont}}},
    };
    for (const auto &exchange : exchanges) {
        TelnetCodec codec;
        for (qsizetype i = 0; i < exchange.steps.size(); ++i) {
            const Step &step = exchange.steps[i];
            QByteArray sent;
            switch (step.act) {
            case Act::Hide:
            case Act::Show:
                sent = codec.SetHidden(step.act == Act::Hide);
                break;
            case Act::ClientDo:
            case Act::ClientDont:
            case Act::ClientWill: {
                const char verb = step.act == Act::ClientDo ? kDo : step.act == Act::ClientDont ? kDont : kWill;
                const Decoded decoded = Feed(codec, {Cmd(verb, kEcho)});
                EXPECT_TRUE(decoded.data.isEmpty());
                sent = decoded.replies;
                break;
            }
            }
            EXPECT_EQ(sent, step.sent) << exchange.name << ", step " << i + 1;
        }
    }
}

} // namespace
