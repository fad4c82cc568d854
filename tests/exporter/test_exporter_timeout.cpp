// How long a probe may take: the exporter's --timeout against the scrape's
// own timeout header.

#include "exporter/ExporterServer.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex::exporter;

namespace {

// The option and the expected result are in milliseconds, the header in seconds as text, so "3"
// stands for 3000 ms.
struct TimeoutCase {
    const char* name;
    qint32 option;
    const char* header;  // nullptr: none
    qint32 expected;
};

// Found by googletest through the argument's namespace, so a failure shows the case's name instead
// of the struct's raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ProbeTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ProbeTimeout, SmallerOfOptionAndScrapeLessMargin) {
    const TimeoutCase& c = GetParam();
    EXPECT_EQ(probeTimeoutMs(c.option, c.header), c.expected);
}

// The expected margin is 500 ms, but at most half the scrape's time: "3" gives 3000 - 500 = 2500,
// "0.4" gives 400 / 2 = 200, and at "1" both rules give 500. The result never drops below 1 ms. A
// header counts only if all of it is a finite number above zero: "3s" must not pass as 3, nor
// "1,5" as 1, and "nan" and "inf", which number parsers often accept, leave the option in force.
INSTANTIATE_TEST_SUITE_P(Table, ProbeTimeout,
                         testing::Values(TimeoutCase{"no_header", 5000, nullptr, 5000},
                                         TimeoutCase{"scrape_longer", 5000, "10", 5000},
                                         TimeoutCase{"scrape_shorter", 5000, "3", 2500},
                                         TimeoutCase{"scrape_fraction", 5000, "1.5", 1000},
                                         TimeoutCase{"scrape_one_second", 5000, "1", 500},
                                         TimeoutCase{"scrape_short_halved", 5000, "0.4", 200},
                                         TimeoutCase{"tiny_at_least_1ms", 5000, "0.001", 1},
                                         TimeoutCase{"zero_ignored", 5000, "0", 5000},
                                         TimeoutCase{"negative_ignored", 5000, "-3", 5000},
                                         TimeoutCase{"junk_ignored", 5000, "3s", 5000},
                                         TimeoutCase{"decimal_comma_ignored", 5000, "1,5", 5000},
                                         TimeoutCase{"blank_ignored", 5000, " 3", 5000},
                                         TimeoutCase{"empty_ignored", 5000, "", 5000},
                                         TimeoutCase{"nan_ignored", 5000, "nan", 5000},
                                         TimeoutCase{"inf_ignored", 5000, "inf", 5000}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
