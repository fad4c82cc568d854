// The log that a flood cannot fill: per cause, the first event at once,
// the rest at most once an interval with their count; on a fake clock.

#include "core/SummarisedLog.h"
#include "tests/support/SetClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// These tests drive a SummarisedLog from a clock moved by hand and compare the lines it hands to a
// callback. In the table-driven test, each Step sets the clock, then either notes an event or asks
// for due counts, and the callback collects the output in a vector. The expected lines show an
// interval of 1000 ms, measured per cause from the last line written for that cause. The test at
// the end checks the waiting time that flushDue() returns.
struct Step {
    int atMs;
    const char* cause;  // nullptr: flushDue() instead of an event
    const char* line;
    const char* counted = "";  // what a count is of; "": times
};

// The lines are listed in the order they are written, which can differ from the order of the
// events, since a held event appears only when its count goes out.
struct SummaryCase {
    const char* name;
    std::vector<Step> steps;
    bool flushAllAtEnd;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument lookup and prints the case name instead of a byte dump.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, logsEachCauseAtMostOnceAnIntervalWithItsCount) {
    const SummaryCase& c = GetParam();
    const Clock::time_point t0{};
    SetClock clock;
    std::vector<std::string> lines;
    // The callback refers to the vector and the log is given the clock, so both are declared
    // before the log and outlive it.
    SummarisedLog log([&](const std::string& l) { lines.push_back(l); }, clock);
    for (const Step& s : c.steps) {
        // Times are absolute from t0, not gaps between steps, so a table must list them in
        // ascending order.
        clock.set(t0 + std::chrono::milliseconds(s.atMs));
        if (s.cause)
            log.note(s.cause, s.line, s.counted);
        else
            log.flushDue();
    }
    if (c.flushAllAtEnd)
        log.flushAll();
    // Comparing whole vectors also catches surplus lines and a wrong order.
    EXPECT_EQ(lines, c.lines);
}

// In aFloodGivesALineAnInterval, a2 and a3 are held; a4 at 1200 ms is past the interval and goes
// out counting itself, so 3. The next interval runs from 1200, not 1000: a5 and a6 are held, and
// a7 at 2400 again carries 3.
INSTANTIATE_TEST_SUITE_P(
    Floods, Summary,
    ::testing::Values(
        SummaryCase{"firstAtOnce", {{0, "a", "a1"}}, false, {"a1"}},
        SummaryCase{"floodWithinTheIntervalIsHeldBack",
                    {{0, "a", "a1"}, {100, "a", "a2"}, {999, "a", "a3"}, {999, nullptr, ""}},
                    false,
                    {"a1"}},
        SummaryCase{"heldBackCountAtTheEnd",
                    {{0, "a", "a1"}, {100, "a", "a2"}, {200, "a", "a3"}},
                    true,
                    {"a1", "a3 (2 times since the last line)"}},
        SummaryCase{"nextEventAfterTheIntervalCarriesTheCount",
                    {{0, "a", "a1"}, {500, "a", "a2"}, {700, "a", "a3"}, {1000, "a", "a4"}},
                    false,
                    {"a1", "a4 (3 times since the last line)"}},
        SummaryCase{"dueCountWithoutAFurtherEvent",
                    {{0, "a", "a1"}, {300, "a", "a2"}, {1300, nullptr, ""}},
                    false,
                    {"a1", "a2"}},
        SummaryCase{"aFloodGivesALineAnInterval",
                    {{0, "a", "a1"}, {400, "a", "a2"}, {800, "a", "a3"}, {1200, "a", "a4"},
                     {1600, "a", "a5"}, {2000, "a", "a6"}, {2400, "a", "a7"}},
                    true,
                    {"a1", "a4 (3 times since the last line)", "a7 (3 times since the last line)"}},
        SummaryCase{"quietForAnIntervalThenPlainAgain", {{0, "a", "a1"}, {5000, "a", "a2"}}, false, {"a1", "a2"}},
        SummaryCase{"causesAreCountedApart",
                    {{0, "a", "a1"}, {10, "b", "b1"}, {20, "a", "a2"}, {30, "a", "a3"}, {40, "b", "b2"},
                     {1000, "a", "a4"}},
                    true,
                    {"a1", "b1", "a4 (3 times since the last line)", "b2"}},
        SummaryCase{"aCountNamesWhatItCounts",
                    {{0, "a", "from p1", "connections"}, {100, "a", "from p2", "connections"},
                     {200, "a", "from p3", "connections"}, {1000, "b", "b1", "refusals"}},
                    true,
                    {"from p1", "b1", "from p3 (the last of 2 connections since the last line)"}},
        SummaryCase{"aSingleHeldEventNeedsNoCount",
                    {{0, "a", "from p1", "connections"}, {100, "a", "from p2", "connections"}},
                    true,
                    {"from p1", "from p2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummaryDue, saysHowLongUntilTheHeldBackCountIsDue) {
    SetClock clock;
    std::vector<std::string> lines;
    SummarisedLog log([&](const std::string& l) { lines.push_back(l); }, clock);
    EXPECT_EQ(log.flushDue(), std::nullopt) << "nothing held back";
    log.note("a", "a1");
    EXPECT_EQ(log.flushDue(), std::nullopt) << "the first line went out at once";
    clock.advance(100ms);
    log.note("a", "a2");
    // The line went out at 0 ms and the clock stands at 100 ms, so 1000 - 100 = 900 ms remain.
    EXPECT_EQ(log.flushDue(), std::optional<Clock::duration>(900ms));
    clock.advance(900ms);
    // This call writes the held a2 itself; nullopt then means that nothing is left to wait for.
    EXPECT_EQ(log.flushDue(), std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"a1", "a2"}));
}

}  // namespace
