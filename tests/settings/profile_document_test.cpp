#include "settings/profile_document.h"
#include "case_name.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

struct ReadCase {
    const char *name;
    const char *file;
    const char *section;
    const char *key;
    std::optional<QByteArray> expected;
};

void PrintTo(const ReadCase &c, std::ostream *out) { *out << c.name; }

class ProfileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, GivesTheValueOrNothing)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(ProfileDocument(c.file).Read(c.section, c.key), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    testing::Values(
        ReadCase{"plain", "[SERVER]\r\nPORT=8888\r\n", "SERVER", "PORT", QByteArray("8888")},
        ReadCase{"case of names ignored", "[server]\nPort=1\n", "SERVER", "PORT", QByteArray("1")},
        ReadCase{"empty value is a value", "[SERVER]\nPORT=\n", "SERVER", "PORT", QByteArray("")},
        ReadCase{"missing key", "[SERVER]\nPORT=1\n", "SERVER", "PWD", std::nullopt},
        ReadCase{"missing section", "[SMTP]\nPORT=1\n", "SERVER", "PORT", std::nullopt},
        ReadCase{"key of another section", "[SMTP]\nSERVER=x\n[SERVER]\n", "SERVER", "SERVER",
                 std::nullopt},
        ReadCase{"blanks around = go", "[S]\n  K \t=  v w \t\n", "S", "K", QByteArray("v w")},
        ReadCase{"double quotes stripped", "[S]\nK=\"a b\"\n", "S", "K", QByteArray("a b")},
        ReadCase{"single quotes stripped", "[S]\nK='a'\n", "S", "K", QByteArray("a")},
        ReadCase{"unmatched quotes kept", "[S]\nK=\"a'\n", "S", "K", QByteArray("\"a'")},
        ReadCase{"lone quote kept", "[S]\nK=\"\n", "S", "K", QByteArray("\"")},
        ReadCase{"comment line is no key", "[S]\n;K=1\nK=2\n", "S", "K", QByteArray("2")},
        ReadCase{"first of duplicates", "[S]\nK=1\nK=2\n", "S", "K", QByteArray("1")},
        ReadCase{"last line without line end", "[S]\nK=1", "S", "K", QByteArray("1")},
        ReadCase{"control bytes kept", "[S]\nK=\x01x\x02\n", "S", "K", QByteArray("\x01x\x02")}),
    CaseName());

// Names read together in one pass must each come out as they do alone: sections met more
// than once, one name's section ending while another's goes on, names never found.
TEST(ProfileReadEach, GivesWhatEachReadGivesAlone)
{
    const ProfileDocument doc("K=top\n[A]\nK=a1\n[b]\nk=b1\n[A]\nK=a2\nL=late\n[B]\nM=m\n"
                              "[C]\n;K=c\n  K = ' c ' \n[A]\n");
    const std::vector<ProfileDocument::Name> names = {
        {"A", "K"}, {"B", "K"}, {"A", "L"}, {"B", "M"}, {"C", "K"}, {"D", "K"}, {"a", "k"}, {"", "K"},
    };
    const std::vector<std::optional<QByteArray>> together = doc.ReadEach(names);
    ASSERT_EQ(together.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(together[i], doc.Read(names[i].section, names[i].key))
            << names[i].section.toByteArray().constData() << "/" << names[i].key.toByteArray().constData();
    }
    EXPECT_EQ(together[0], QByteArray("a1"));
    EXPECT_EQ(together[1], QByteArray("b1"));
    EXPECT_EQ(together[2], std::nullopt) << "only the first section of a name counts";
    EXPECT_EQ(together[3], std::nullopt);
    EXPECT_EQ(together[4], QByteArray(" c "));
    EXPECT_EQ(together[5], std::nullopt);
}

TEST(ProfileReadLimit, CutsValuesTo1023Characters)
{
    const QByteArray value(2000, 'w');
    const ProfileDocument doc("[SERVER]\r\nWELCOME=" + value + "\r\n");
    EXPECT_EQ(doc.Read("SERVER", "WELCOME"), value.left(1023));
}

struct WriteCase {
    const char *name;
    const char *before;
    const char *section;
    const char *key;
    const char *value;
    const char *after;
};

void PrintTo(const WriteCase &c, std::ostream *out) { *out << c.name; }

class ProfileWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyTheKeysLine)
{
    const WriteCase &c = GetParam();
    ProfileDocument doc(c.before);
    ASSERT_TRUE(doc.Write(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(doc.Bytes(), QByteArray(c.after)) << c.name;
    EXPECT_EQ(doc.Read(c.section, c.key), QByteArray(c.value)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWrite,
    testing::Values(
        WriteCase{"new file", "", "SERVER", "PORT", "1", "[SERVER]\r\nPORT=1\r\n"},
        WriteCase{"replace in place, everything else kept",
                  "; note\r\n[SERVER]\r\nWELCOME=hi\r\nport = 8 \r\nX=y\r\n\r\n[OTHER]\r\nA=b\r\n",
                  "SERVER", "PORT", "9",
                  "; note\r\n[SERVER]\r\nWELCOME=hi\r\nport=9\r\nX=y\r\n\r\n[OTHER]\r\nA=b\r\n"},
        WriteCase{"missing key goes after the section's last line",
                  "[SERVER]\nA=1\n\n[SMTP]\nB=2\n", "server", "PWD", "p",
                  "[SERVER]\nA=1\nPWD=p\n\n[SMTP]\nB=2\n"},
        WriteCase{"missing section at the end, after a last line without line end",
                  "[SERVER]\r\nA=1", "SMTP", "SERVER", "", "[SERVER]\r\nA=1\r\n[SMTP]\r\nSERVER=\r\n"},
        WriteCase{"section with no keys", "[S]\n[T]\n", "S", "K", "v", "[S]\nK=v\n[T]\n"},
        // A last line ending in a lone CR took a whole CR LF after it, and its own value
        // then read with a CR at the end (found by fuzzing).
        WriteCase{"key after a last line ending in a lone CR", "[S]\r\nA=1\r", "S", "K", "v",
                  "[S]\r\nA=1\r\nK=v\r\n"},
        WriteCase{"section after a last line ending in a lone CR", "[S]\r\nA=1\r", "T", "K", "v",
                  "[S]\r\nA=1\r\n[T]\r\nK=v\r\n"}),
    CaseName());

TEST(ProfileWriteRefusal, RefusesValuesALineCannotHold)
{
    for (const QByteArray &value : {QByteArray("a\rb"), QByteArray("a\nb"), QByteArray("a\0b", 3)}) {
        SCOPED_TRACE(value.toHex().toStdString());
        ProfileDocument doc("[S]\nK=old\n");
        EXPECT_FALSE(doc.Write("S", "K", value));
        EXPECT_EQ(doc.Bytes(), QByteArray("[S]\nK=old\n"));
    }
}

} // namespace
