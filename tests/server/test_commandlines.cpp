/*
 * Pins the exact start and watchdog command-line texts built from the port and worker numbers, and
 * the splitting of such lines into words.
 */
#include "server/CommandLines.h"

#include <gtest/gtest.h>

using trel::server::splitCommandLine;
using trel::server::startCommandLine;
using trel::server::watchdogCommandLine;

TEST(CommandLines, ExactTexts)
{
    struct Case
    {
        int32_t webport, port, webworkcount;
        const char* start;
        const char* watchdog;
    };
    // The start line keeps its leading blank and the double blank before webport. The last case
    // writes the smallest int32_t as -2147483647 - 1 because 2147483648 alone does not fit an int
    // literal.
    const Case cases[] = {
        {10506,
         10505,
         1000,
         " run ../app/lua/libs/start.lua  webport=10506 port=10505 webworkcount=1000 administrator",
         " webport=10506 port=10505 administrator"},
        {0,
         7,
         0,
         " run ../app/lua/libs/start.lua  webport=0 port=7 webworkcount=0 administrator",
         " webport=0 port=7 administrator"},
        {-1,
         2147483647,
         -2147483647 - 1,
         " run ../app/lua/libs/start.lua  webport=-1 port=2147483647 webworkcount=-2147483648 administrator",
         " webport=-1 port=2147483647 administrator"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startCommandLine(c.webport, c.port, c.webworkcount), c.start);
        EXPECT_EQ(watchdogCommandLine(c.webport, c.port), c.watchdog);
    }
}

TEST(CommandLines, SplitOnRunsOfBlanks)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> words;
    };
    // Blanks and tabs both separate words, a run of them counts once, and blanks at either end
    // give no empty word.
    const Case cases[] = {
        {" run ../app/lua/libs/start.lua  webport=10506 port=10505 webworkcount=1000 administrator",
         {"run", "../app/lua/libs/start.lua", "webport=10506", "port=10505", "webworkcount=1000", "administrator"}},
        {" webport=10506 port=10505 administrator", {"webport=10506", "port=10505", "administrator"}},
        {"", {}},
        {"   ", {}},
        {"a\t \tb  ", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.words) << '"' << c.line << '"';
    }
}
