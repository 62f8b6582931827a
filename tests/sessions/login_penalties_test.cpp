#include "sessions/login_penalties.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

constexpr LoginPenalties::Policy kPolicy{3, 1000, 8000};

TEST(LoginPenalties, HoldsOffFromTheThirdFailureDoublingUpToTheLongest)
{
    LoginPenalties table(kPolicy);
    EXPECT_EQ(table.Failure("a", 0), 0);
    EXPECT_EQ(table.Failure("a", 10), 0);
    EXPECT_EQ(table.HeldOffFor("a", 10), 0);
    EXPECT_EQ(table.Failure("a", 20), 1000);
    EXPECT_EQ(table.HeldOffFor("a", 20), 1000);
    EXPECT_EQ(table.HeldOffFor("a", 1019), 1);
    EXPECT_EQ(table.HeldOffFor("a", 1020), 0);
    EXPECT_EQ(table.HeldOffFor("b", 20), 0) << "other addresses are not touched";
    EXPECT_EQ(table.Failure("a", 1100), 2000);
    EXPECT_EQ(table.Failure("a", 3200), 4000);
    EXPECT_EQ(table.Failure("a", 7300), 8000);
    EXPECT_EQ(table.Failure("a", 15200), 8000) << "never past the longest";
}

TEST(LoginPenalties, ARightPasswordOrTimeClearsTheCount)
{
    LoginPenalties table(kPolicy);
    table.Failure("a", 0);
    table.Failure("a", 0);
    table.Success("a");
    EXPECT_EQ(table.Failure("a", 0), 0) << "the count starts afresh";
    EXPECT_EQ(table.Failure("a", 0), 0);

    EXPECT_EQ(table.Failure("a", 8000), 0) << "forgotten the longest hold-off after the last failure";
    EXPECT_EQ(table.Size(), 1);
}

TEST(LoginPenalties, RemembersAtMostItsCapacityOldestFirst)
{
    LoginPenalties table(kPolicy, 2);
    for (int i = 0; i < 3; ++i) {
        table.Failure("old", 0);
        table.Failure("new", 5);
    }
    table.Failure("newest", 6);
    EXPECT_EQ(table.Size(), 2);
    EXPECT_EQ(table.HeldOffFor("old", 7), 0) << "the oldest went first";
    EXPECT_GT(table.HeldOffFor("new", 7), 0);
}

// Any sequence of events: the table stays within its capacity, a right password always
// clears, no hold-off is longer than the longest, and an address is held off only after
// the failures the policy allows.
TEST(LoginPenalties, AnySequenceKeepsTheRules)
{
    QRandomGenerator random(20261215);
    for (int run = 0; run < 200; ++run) {
        const qsizetype capacity = 1 + random.bounded(8);
        LoginPenalties table(kPolicy, capacity);
        QHash<QByteArray, int> failuresSinceClear;
        qint64 now = 0;
        for (int step = 0; step < 300; ++step) {
            now += random.bounded(3000);
            const QByteArray address = QByteArray::number(random.bounded(12));
            switch (random.bounded(3)) {
            case 0: {
                const qint64 length = table.Failure(address, now);
                ++failuresSinceClear[address];
                EXPECT_LE(length, kPolicy.holdOffMaxMs);
                if (failuresSinceClear[address] < kPolicy.failures) {
                    EXPECT_EQ(length, 0);
                }
                break;
            }
            case 1:
                table.Success(address);
                failuresSinceClear.remove(address);
                EXPECT_EQ(table.HeldOffFor(address, now), 0);
                break;
            default:
                EXPECT_LE(table.HeldOffFor(address, now), kPolicy.holdOffMaxMs);
                break;
            }
            EXPECT_LE(table.Size(), capacity);
        }
    }
}

} // namespace
