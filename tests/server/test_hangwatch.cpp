// Episodes of a server that stops answering, on a fake clock.
#include "server/HangWatch.h"

#include <gtest/gtest.h>

using namespace trel::server;
using namespace std::chrono_literals;

namespace {

struct Watch
{
    HangWatch watch;
    HangWatch::Clock::time_point now {};
    int pid = 100;

    // One check 10 s after the last; what it calls for, as "hung", "hung+restart", "hung again",
    // "recovered" or "" (nothing).
    std::string check(bool answered, bool restartWanted = false)
    {
        now += 10s;
        const auto outcome = watch.checked(pid, answered, now, restartWanted);
        if (!outcome) {
            return "";
        }
        if (outcome->kind == HangOutcome::Kind::Recovered) {
            return "recovered";
        }
        return std::string(outcome->again ? "hung again" : "hung") + (outcome->restart ? "+restart" : "");
    }
};

} // namespace

TEST(HangWatch, OneNoticePerEpisodeAndOneForTheRecovery)
{
    Watch w;
    EXPECT_EQ(w.check(true), "") << "an answer with nothing reported";
    EXPECT_EQ(w.check(false), "");
    EXPECT_EQ(w.check(false), "");
    const auto third = w.watch.checked(w.pid, false, w.now += 10s, false);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->kind, HangOutcome::Kind::Hung);
    EXPECT_EQ(third->duration, 23s) << "from the first failed check to the third one's limit";
    EXPECT_EQ(w.check(false), "");
    EXPECT_EQ(w.check(false), "");
    EXPECT_EQ(w.check(true), "recovered");
    EXPECT_EQ(w.check(true), "");

    // Two failures, an answer, two failures: never three in a row.
    for (const bool answered : {false, false, true, false, false}) {
        EXPECT_EQ(w.check(answered), "");
    }
    // The server stopped meanwhile: the count begins again.
    w.watch.notChecked();
    EXPECT_EQ(w.check(false), "");
}

// With the option the server is ended at the third failure, and again only 5 minutes later if
// it (or its replacement) still does not answer; the episode is reported once.
TEST(HangWatch, RestartAtMostOncePerFiveMinutes)
{
    Watch w;
    w.check(false, true);
    w.check(false, true);
    EXPECT_EQ(w.check(false, true), "hung+restart");
    const auto restartedAt = w.now;
    w.watch.notChecked(); // ended; a new server is started
    w.pid = 101;
    w.check(false, true);
    w.check(false, true);
    EXPECT_EQ(w.check(false, true), "hung") << "60 s after the last restart";
    std::string outcome;
    int checks = 0;
    while (outcome.empty() && checks < 100) {
        outcome = w.check(false, true);
        ++checks;
    }
    EXPECT_EQ(outcome, "hung again+restart");
    EXPECT_EQ(w.now - restartedAt, 5min);
}
