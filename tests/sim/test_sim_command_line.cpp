// The simulator's command line: decimal numbers in their ranges, every
// option in --help, --version.

#include "sim/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

using namespace talvex;

namespace {

// Takes the arguments by value because it adds the program's name in front and needs writable
// strings for a `char**`. What parseCommandLine throws passes through to the caller, which the
// tests of refused arguments rely on.
CommandLine parse(std::vector<std::string> args) {
    // Has to come before any pointer is taken: inserting moves the strings, and short ones keep
    // their characters inside the string object itself.
    args.insert(args.begin(), "talvex28-unitsim");
    std::vector<char*> argv;
    // By reference, since pointers into copies would dangle after each turn of the loop.
    for (auto& a : args)
        argv.push_back(a.data());
    // The null ends argv as it does for main(), but is not counted in argc: for {"--port=1"} the
    // count passed is 2, with argv[2] null.
    argv.push_back(nullptr);
    return parseCommandLine(int(args.size()), argv.data());
}

struct Accepted {
    const char* name;
    std::vector<std::string> args;
    // Picks the one option a row is about and widens it to long, so that ports, times, codes and
    // fault kinds can share a single comparison.
    std::function<long(const SimOptions&)> field;
    long expected;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class SimCommandLineAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(SimCommandLineAccepts, takesTheValue) {
    const Accepted& c = GetParam();
    const CommandLine cl = parse(c.args);
    // Checked as well as the field, so a row cannot pass on an option's value while the program
    // would print its help instead of running.
    EXPECT_EQ(cl.action, CommandLine::Action::Run);
    EXPECT_EQ(c.field(cl.options), c.expected);
}

const auto port = [](const SimOptions& o) { return long(o.port); };
const auto exceptionCode = [](const SimOptions& o) { return long(o.fault.exceptionCode); };
const auto faultFunction = [](const SimOptions& o) { return long(o.fault.functionCode); };
const auto idle = [](const SimOptions& o) { return long(o.idleTimeoutMs); };
const auto maxClients = [](const SimOptions& o) { return long(o.maxClients); };
const auto lateMs = [](const SimOptions& o) { return long(o.fault.lateMs); };
// The option counts channels from 1 and the array from 0, so channel 8 is element 7. The fallback
// 12345 is a value no row expects, so a channel left unset fails the comparison and does not
// throw.
const auto ain8 = [](const SimOptions& o) { return long(o.analog[7].value_or(12345)); };
const auto faultKind = [](const SimOptions& o) { return long(o.fault.kind); };
const auto trickleMs = [](const SimOptions& o) { return long(o.fault.trickleMs); };

// Port 052300 tells decimal from C's octal: read as octal it would be 21696. The idle timeout is
// given in seconds and kept in milliseconds, 5 becoming 5000. In --ain=8=-2000000 the first equals
// sign ends the option's name and the second parts channel from value. The default rows pass no
// arguments, so changing a default means changing its row.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandLineAccepts,
    ::testing::Values(
        Accepted{"defaultPort", {}, port, 20000},
        Accepted{"leadingZeroIsStillDecimal", {"--port", "052300"}, port, 52300},
        Accepted{"valueAfterEquals", {"--port=0"}, port, 0},
        Accepted{"highestPort", {"--port=65535"}, port, 65535},
        Accepted{"defaultExceptionCode", {}, exceptionCode, 4},
        Accepted{"exceptionCodeZero", {"--exception-code=0"}, exceptionCode, 0},
        Accepted{"exceptionCodeBeyondTheDefinedOnes", {"--exception-code=255"}, exceptionCode, 255},
        Accepted{"functionCodeInDecimal", {"--fault-function=131"}, faultFunction, 131},
        Accepted{"defaultIdleTimeout", {}, idle, 60000},
        Accepted{"idleTimeoutInSeconds", {"--idle-timeout=5"}, idle, 5000},
        Accepted{"noIdleTimeout", {"--idle-timeout=0"}, idle, 0},
        Accepted{"defaultMaxClients", {}, maxClients, 64},
        Accepted{"maxClients", {"--max-clients", "3"}, maxClients, 3},
        Accepted{"defaultLateAnswer", {}, lateMs, 6000},
        Accepted{"negativeMicrovolts", {"--ain=8=-2000000"}, ain8, -2000000},
        Accepted{"faultKind", {"--fault", "wrong-tid"}, faultKind, long(SimFault::Kind::WrongTransactionId)},
        Accepted{"noFault", {}, faultKind, long(SimFault::Kind::None)},
        Accepted{"strayBytes", {"--fault=stray-bytes"}, faultKind, long(SimFault::Kind::StrayBytes)},
        Accepted{"resetWithoutAnswer", {"--fault=reset-without-answer"}, faultKind,
                 long(SimFault::Kind::ResetWithoutAnswer)},
        Accepted{"resetAfterAnswer", {"--fault=reset-after-answer"}, faultKind,
                 long(SimFault::Kind::ResetAfterAnswer)},
        Accepted{"halfAnswer", {"--fault=half-answer"}, faultKind, long(SimFault::Kind::HalfAnswer)},
        Accepted{"trickle", {"--fault=trickle"}, faultKind, long(SimFault::Kind::Trickle)},
        Accepted{"wrongProtocolId", {"--fault=wrong-protocol-id"}, faultKind, long(SimFault::Kind::WrongProtocolId)},
        Accepted{"defaultTrickle", {}, trickleMs, 15},
        Accepted{"slowestTrickle", {"--trickle-ms=60000"}, trickleMs, 60000},
        Accepted{"quickestTrickle", {"--trickle-ms", "1"}, trickleMs, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    std::vector<std::string> args;
    // Compared as a substring, so most rows name just the option and the quoted value, and a few
    // pin down the range in the message too.
    const char* message;  // part of what() says
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class SimCommandLineRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(SimCommandLineRefuses, saysWhy) {
    const Refused& c = GetParam();
    try {
        parse(c.args);
        // Reached only if parse() returned, that is, if the arguments were taken. An exception of
        // another type is not caught below, and GoogleTest then reports the test as failed.
        ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// The quoted text is the part at fault and not the whole argument: --ain=9=1 complains of '9',
// --di=1=2 of '2'. In a range the start becomes the lower bound of the end, so 5-4 is refused with
// "from 5". Units take consecutive ports: 10 from 65527 would end at 65536, one too high.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandLineRefuses,
    ::testing::Values(Refused{"hexPort", {"--port=0x10"}, "--port: '0x10' is not a decimal number from 0 to 65535"},
                      Refused{"portTooHigh", {"--port=65536"}, "--port: '65536'"},
                      Refused{"plusSign", {"--port=+5"}, "--port: '+5'"},
                      Refused{"leadingSpace", {"--port= 5"}, "--port: ' 5'"},
                      Refused{"emptyNumber", {"--port="}, "--port: ''"},
                      Refused{"exceptionCodeTooHigh", {"--exception-code=256"}, "from 0 to 255"},
                      Refused{"negativeExceptionCode", {"--exception-code=-1"}, "--exception-code: '-1'"},
                      Refused{"hexFunctionCode", {"--fault-function=0x04"}, "--fault-function: '0x04'"},
                      Refused{"functionCodeZero", {"--fault-function=0"}, "from 1 to 255"},
                      Refused{"noClients", {"--max-clients=0"}, "--max-clients: '0'"},
                      Refused{"negativeIdleTimeout", {"--idle-timeout=-1"}, "--idle-timeout: '-1'"},
                      Refused{"channelNine", {"--ain=9=1"}, "--ain: '9'"},
                      Refused{"contactTwo", {"--di=1=2"}, "--di: '2'"},
                      Refused{"noIndex", {"--info=model"}, "expected N=VALUE"},
                      Refused{"unknownFault", {"--fault=slow"}, "unknown kind 'slow'"},
                      Refused{"trickleWithoutPause", {"--trickle-ms=0"}, "--trickle-ms: '0' is not a decimal number from 1 to 60000"},
                      Refused{"trickleTooSlow", {"--trickle-ms=60001"}, "--trickle-ms: '60001'"},
                      Refused{"unknownOption", {"--colour"}, "unknown option '--colour'"},
                      Refused{"missingValue", {"--port"}, "--port needs a value"},
                      Refused{"strayArgument", {"20000"}, "unexpected argument '20000'"},
                      Refused{"noUnits", {"--units=0"}, "--units: '0' is not a decimal number from 1 to 65535"},
                      Refused{"hungWithoutUnits", {"--hang-units=1"}, "--hang-units needs --units"},
                      Refused{"hungUnitBeyond", {"--units=3", "--hang-units=2,4"},
                              "--hang-units: there is no unit 4 of 3"},
                      Refused{"backwardRange", {"--units=9", "--hang-units=5-4"},
                              "--hang-units: '4' is not a decimal number from 5"},
                      Refused{"emptyListItem", {"--units=9", "--fault-units=1,"}, "--fault-units: ''"},
                      Refused{"beyondTheLastPort", {"--port=65527", "--units=10"},
                              "10 units from port 65527 go beyond port 65535"},
                      Refused{"refusingPlant", {"--units=2", "--refuse"}, "--refuse does not go with --units"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlantArgs {
    const char* name;
    std::vector<std::string> args;
    // 0 when --units is not given. The option itself refuses 0, so the two cannot be confused.
    int units;
    // In ascending order with each unit once, however the argument lists them; the comparison is
    // of whole vectors, so order matters.
    std::vector<int> hung;
    // Empty when --fault-units is not given, which keeps that apart from a list that was given.
    std::optional<std::vector<int>> faultUnits;
};

void PrintTo(const PlantArgs& c, std::ostream* os) { *os << c.name; }

class SimCommandLinePlant : public ::testing::TestWithParam<PlantArgs> {};

TEST_P(SimCommandLinePlant, takesTheUnitsAndTheirLists) {
    const PlantArgs& c = GetParam();
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.units, c.units);
    EXPECT_EQ(cl.hungUnits, c.hung);
    EXPECT_EQ(cl.faultUnits, c.faultUnits);
}

// The list "2,1-3,2" names unit 2 three times and comes out as 1, 2, 3. Ten units from port 65526
// end exactly at 65535, the neighbour of the refused row that starts one port higher.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandLinePlant,
    ::testing::Values(PlantArgs{"oneUnitByDefault", {}, 0, {}, std::nullopt},
                      PlantArgs{"units", {"--units=300"}, 300, {}, std::nullopt},
                      PlantArgs{"rangesAndSingles", {"--units", "10", "--hang-units", "7-9,3"}, 10, {3, 7, 8, 9},
                                std::nullopt},
                      PlantArgs{"eachUnitOnce", {"--units=5", "--hang-units=2,1-3,2"}, 5, {1, 2, 3}, std::nullopt},
                      PlantArgs{"faultUnits", {"--units=5", "--fault=busy", "--fault-units=5"}, 5, {},
                                std::vector<int>{5}},
                      PlantArgs{"lastPortOfTheRange", {"--port=65526", "--units=10"}, 10, {}, std::nullopt},
                      PlantArgs{"anyFreeBlock", {"--port=0", "--units=65535"}, 65535, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCommandLine, helpListsEveryOptionInTheUsualForm) {
    const std::string usage = usageText();
    for (const std::string& name : optionNames()) {
        // An option's line starts with two spaces, may have "-h, " before the name and "=VALUE" in
        // capitals, digits, | or = after it, and then needs two spaces. Those last two keep
        // --fault from being found in the line of --fault-function.
        const std::regex line("\n  (-h, )?--" + name + "(=[A-Z|=0-9]+)?  ");
        EXPECT_TRUE(std::regex_search(usage, line)) << "--" << name << " is not listed";
    }
    EXPECT_EQ(parse({"--help"}).action, CommandLine::Action::Help);
    EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::Help);
}

TEST(SimCommandLine, versionIsTheProgramAndTheProjectVersion) {
    EXPECT_EQ(parse({"--version"}).action, CommandLine::Action::Version);
    // The leading std::string is needed for the + to join the text, as two string literals cannot
    // be added. The final newline is part of the text, so whoever prints it adds none.
    EXPECT_EQ(versionText(), std::string("talvex28-unitsim ") + TALVEX_PROJECT_VERSION + "\n");
}

// The tests in this program call the parser many times in one process, so each of them depends on
// this. A parser that kept its place or its result would give something other than 2 the second
// time.
TEST(SimCommandLine, parsesAgainFromTheStart) {
    EXPECT_EQ(parse({"--port=1"}).options.port, 1);
    EXPECT_EQ(parse({"--port=2"}).options.port, 2) << "no state left from the last parse";
}

}  // namespace
