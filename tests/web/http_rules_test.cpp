/*
 * Checks the web console's request rules and its two stores without a server. SameOrigin and
 * HostAllowed decide which requests a page may make, and ClientAddress formats a peer address.
 * SessionStore issues tokens and expires them by a clock in milliseconds passed in by the caller.
 * ConsoleFeed keeps log and controller lines as JSON frames handed out from a cursor. Times and
 * cursors are arguments, so expiry, trimming and ordering are checked exactly.
 */
#include "web/console_feed.h"
#include "web/http_rules.h"
#include "web/session_store.h"

#include <gtest/gtest.h>

// The origin must match the Host exactly: https only with TLS, and the same name and port. "null"
// and a missing origin never match.
TEST(HttpRules, OriginMustBeThePageItself)
{
    const struct {
        const char *origin;
        const char *host;
        bool tls;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
        {"https://h.lan:8443", "h.lan:8443", true, true},
        {"http://h.lan:8443", "h.lan:8443", true, false},        // scheme
        {"https://evil.example", "h.lan:8443", true, false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false}, // port
        {"null", "127.0.0.1:8080", false, false},
        {nullptr, "127.0.0.1:8080", false, false},
        {"http://", "", false, false},
    };
    // A null origin is printed as "(none)" so the failing case can still be told apart.
    for (const auto &c : cases)
        EXPECT_EQ(SameOrigin(c.origin, c.host, c.tls), c.same) << (c.origin ? c.origin : "(none)") << " " << c.host;
}

// Names are compared case-insensitively, and a trailing dot is allowed. A listed name must match
// whole labels, so housekeeper.lan fails against house. A bracketed host must hold a valid IPv6
// address.
TEST(HttpRules, TheHostMustNameThisMachine)
{
    const struct {
        const char *host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},      {"192.0.2.10", true},         {"[::1]:8080", true},
        {"[2001:db8::7]", true},       {"localhost:8080", true},     {"LOCALHOST", true},
        {"house:8080", true},          {"house.lan:8080", true},     {"HOUSE.LAN.", true},
        {"panel.example", true},
        // The machine's first label under another domain is another site's name.
        {"house.evil.example", false}, {"HOUSE.example", false},     {"house.lan.evil.example", false},
        {"evil.example:8080", false},  {"housekeeper.lan", false},   {"127.0.0.1.evil.example", false},
        {"[::1", false},               {"[evil]:80", false},         {"[]:80", false},
        {":8080", false},              {"", false},                  {nullptr, false},
    };
    // The machine's name and its fully qualified one, and a name [WEB] HOSTS adds.
    const QList<QByteArray> names{"house", "house.lan", "panel.example"};
    for (const auto &c : cases)
        EXPECT_EQ(HostAllowed(c.host, names), c.allowed) << (c.host ? c.host : "(none)");
    // With no names given, only IP addresses and localhost pass.
    EXPECT_FALSE(HostAllowed("house", {})) << "no machine name: only addresses and localhost";
    // The given name is lowercased and comes first.
    EXPECT_EQ(MachineNames("House").value(0), "house");
}

TEST(HttpRules, ClientAddressIsWrittenAsTheTcpListenerWritesIt)
{
    // An IPv4-mapped IPv6 peer is written as the plain IPv4 address.
    EXPECT_EQ(ClientAddress("::ffff:192.168.1.5"), "192.168.1.5");
    EXPECT_EQ(ClientAddress("192.168.1.5"), "192.168.1.5");
    EXPECT_EQ(ClientAddress("::1"), "::1");
}

TEST(SessionStore, SessionsAreRandomAndEndAfterTwelveHoursSignOutOrAll)
{
    SessionStore store;
    const QByteArray a = store.Open(0);
    const QByteArray b = store.Open(0);
    EXPECT_EQ(a.size(), 64);
    EXPECT_NE(a, b);
    // A session opened at 0 is alive until kLifetimeMs - 1 and ends at exactly kLifetimeMs.
    EXPECT_TRUE(store.IsOpen(a, SessionStore::kLifetimeMs - 1));
    EXPECT_FALSE(store.IsOpen(a, SessionStore::kLifetimeMs));
    EXPECT_FALSE(store.IsOpen("forged", 0));
    EXPECT_FALSE(store.IsOpen("", 0));
    store.Close(a);
    EXPECT_FALSE(store.IsOpen(a, 0));
    EXPECT_TRUE(store.IsOpen(b, 0));
    store.CloseAll();
    EXPECT_FALSE(store.IsOpen(b, 0));

    // Past its capacity the store drops the session that ends soonest, never grows.
    const QByteArray first = store.Open(0);
    for (qsizetype i = 1; i <= SessionStore::kCapacity; ++i)
        store.Open(i);
    EXPECT_FALSE(store.IsOpen(first, 1));
}

TEST(ConsoleFeed, KeepsTheLastThousandLogEntriesAsJson)
{
    ConsoleFeed feed;
    // Five more entries than the store keeps, so entries 0 to 4 are dropped.
    for (int i = 0; i < ConsoleFeed::kLogKept + 5; ++i)
        feed.AppendLog("entry " + QByteArray::number(i));
    quint64 next = 0;
    const QList<QByteArray> frames = feed.Since(next, 0);
    ASSERT_EQ(frames.size(), ConsoleFeed::kLogKept);
    EXPECT_EQ(frames.first(), R"({"text":"entry 5","type":"log"})");
    // The cursor counts every entry ever appended, dropped ones included, so it is an absolute
    // position.
    EXPECT_EQ(next, quint64(ConsoleFeed::kLogKept + 5));
    EXPECT_TRUE(feed.Since(next, 0).isEmpty());

    feed.AppendLog("quote \" and \xe9 <b>");
    feed.AppendLog(QByteArray("\\ \t\r\n\x01\x1b[2J\x7f\xff\0end", 16));
    EXPECT_EQ(feed.Since(next, 0), (QList<QByteArray>{
                                       R"({"text":"quote \" and é <b>","type":"log"})",
                                       R"({"text":"\\ \t\r\n\u0001\u001b[2J)" "\x7f" R"(ÿ\u0000end","type":"log"})",
                                   }));
}

// A logged-in client's lines of a megabyte, or the controller's, must not make the feed a
// gigabyte: it keeps at most its bytes, each long entry cut with its length, and hands a page
// that opens the backlog in pieces.
TEST(ConsoleFeed, IsBoundedInBytesCutsLongEntriesAndHandsItsBacklogInPieces)
{
    ConsoleFeed feed;
    feed.SetMaxBytes(256 * 1024);
    const QByteArray line(1048576, 'x');
    for (int i = 0; i < 100; ++i) {
        feed.AppendLog(line);
        feed.AppendRx(line);
    }
    // Each long entry is cut to kShownBytes bytes, followed by a marker giving its full length.
    const QByteArray shown = QByteArray(ConsoleFeed::kShownBytes, 'x') + "... (1048576 bytes)";
    quint64 next = 0;
    QList<QByteArray> all;
    int batches = 0;
    // Since is called until it hands back nothing. Each batch stays within kBatchBytes plus room
    // for two cut frames.
    for (QList<QByteArray> batch; !(batch = feed.Since(next, 0)).isEmpty(); ++batches) {
        qint64 bytes = 0;
        for (const QByteArray &frame : batch)
            bytes += frame.size();
        EXPECT_LE(bytes, ConsoleFeed::kBatchBytes + 2 * shown.size());
        all += batch;
    }
    EXPECT_GT(batches, 1) << "not built whole";
    // The byte cap is counted against the shown text only, so kept is 262144 divided by the length
    // of one cut entry.
    const qsizetype kept = 256 * 1024 / shown.size();
    ASSERT_EQ(all.size(), kept) << "the newest entries that fit";
    for (const QByteArray &frame : all)
        EXPECT_TRUE(frame.startsWith(R"({"text":")" + shown + R"(",)")) << frame.size() << " bytes";
    EXPECT_TRUE(all.last().endsWith(R"(,"type":"rx"})")) << "the last one came";
    // Draining the backlog leaves the cursor at End().
    EXPECT_EQ(next, feed.End());
}

TEST(ConsoleFeed, GivesTheControllersBytesInOrderOnlyFromWhenThePageCame)
{
    ConsoleFeed feed;
    feed.AppendLog("before");
    feed.AppendRx("old\r\n");
    const quint64 opened = feed.End();
    feed.AppendRx("A1 ");
    feed.AppendLog("between");
    feed.AppendRx("ON\r\n");

    quint64 next = 0;
    // The second argument hides controller bytes written before the page opened: "old" is absent.
    // Log entries from before it still come, all in the order they were appended.
    EXPECT_EQ(feed.Since(next, opened), (QList<QByteArray>{
                                            R"({"text":"before","type":"log"})",
                                            R"({"text":"A1 ","type":"rx"})",
                                            R"({"text":"between","type":"log"})",
                                            R"({"text":"ON\r\n","type":"rx"})",
                                        }));
}
