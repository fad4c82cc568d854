// talvex28ctl's command line parsed into its command value, without a unit:
// what each option and argument sets, where the unit's address comes from,
// and which command a usage error points to.

#include "ctl/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>

using namespace talvex::ctl;

namespace {

// The program name comes first, as in argv. Splitting at blanks means that no argument can contain
// one and that an empty argument disappears, which is why an empty host is written as --host= in
// the cases below.
QStringList line(const char* text) {
    return QStringList{QStringLiteral("talvex28ctl")} +
           QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

struct ParseCase {
    const char* name;
    const char* args;
    std::function<void(const Command&)> check;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

// The environment passed is empty, so variables set on the machine cannot change the defaults that
// the cases expect.
TEST_P(Parse, setsWhatTheCommandLineSays) {
    const ParseCase& c = GetParam();
    GetParam().check(parseCommandLine(line(c.args), QProcessEnvironment()));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Parse,
    ::testing::Values(
        ParseCase{"factoryDefaults", "read",
                  [](const Command& c) {
                      EXPECT_FALSE(c.reply);
                      EXPECT_EQ(c.cmd, Cmd::Read);
                      EXPECT_EQ(c.host, QStringLiteral("192.168.0.200"));
                      EXPECT_EQ(c.port, 20000);
                      EXPECT_EQ(c.timeout, 5000);
                      EXPECT_EQ(c.format, Format::Table);
                      EXPECT_FALSE(c.bom);
                  }},
        ParseCase{"edgesOfThePortAndTimeout", "--port 65535 read --timeout 1 --host ::1",
                  [](const Command& c) {
                      // The highest port and the shortest timeout are both taken. The options
                      // stand on either side of the command, so both places are parsed into the
                      // same fields.
                      EXPECT_EQ(c.port, 65535);
                      EXPECT_EQ(c.timeout, 1);
                      EXPECT_EQ(c.host, QStringLiteral("::1"));
                  }},
        ParseCase{"csvWithBom", "info --csv --bom",
                  [](const Command& c) {
                      EXPECT_EQ(c.cmd, Cmd::Info);
                      EXPECT_EQ(c.format, Format::Csv);
                      EXPECT_TRUE(c.bom);
                  }},
        ParseCase{"watchIsCsvUnlessToldOtherwise", "watch --interval 0.25 --count 7 --quiet",
                  [](const Command& c) {
                      EXPECT_EQ(c.format, Format::Csv);
                      // Seconds on the command line, whole milliseconds in the command value: 0.25
                      // becomes 250.
                      EXPECT_EQ(c.intervalMs, 250);
                      EXPECT_EQ(c.count, 7);
                      EXPECT_TRUE(c.quiet);
                  }},
        ParseCase{"watchJson", "watch --interval 2 --json",
                  [](const Command& c) {
                      EXPECT_EQ(c.format, Format::Json);
                      // Without --count the optional stays empty, which is not the same as a count
                      // of 0.
                      EXPECT_FALSE(c.count);
                      EXPECT_FALSE(c.quiet);
                  }},
        ParseCase{"relayPairs", "relay 4 ON 2 off",
                  [](const Command& c) { EXPECT_EQ(c.relayCodes, (std::array<qint16, 4>{-1, 0, -1, 1})); }},
        ParseCase{"rangeChanges", "range 3 pm2.5 101.1 5 off",
                  [](const Command& c) {
                      // Only the channels named are in the map, under their numbers from 1. 0x701
                      // stands for pm2.5 at 101.1, and -1 switches the channel off.
                      EXPECT_EQ(c.rangeChanges, (std::map<int, qint16>{{3, 0x701}, {5, -1}}));
                  }},
        ParseCase{"calibrateWait", "calibrate --wait --max-wait 2.5",
                  [](const Command& c) {
                      EXPECT_TRUE(c.wait);
                      EXPECT_EQ(c.maxWaitMs, 2500);
                  }},
        ParseCase{"helpIsAReply", "range --help",
                  [](const Command& c) {
                      ASSERT_TRUE(c.reply);
                      EXPECT_TRUE(c.reply->contains(QStringLiteral("pm2.5")));
                  }},
        ParseCase{"versionIsAReply", "--version",
                  [](const Command& c) {
                      ASSERT_TRUE(c.reply);
                      EXPECT_TRUE(c.reply->startsWith(QStringLiteral("talvex28ctl ")));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Address, optionThenEnvironmentThenFactory) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("TALVEX28_HOST"), QStringLiteral("unit.example"));
    env.insert(QStringLiteral("TALVEX28_PORT"), QStringLiteral("502"));
    const Command fromEnv = parseCommandLine(line("read"), env);
    EXPECT_EQ(fromEnv.host, QStringLiteral("unit.example"));
    EXPECT_EQ(fromEnv.port, 502);
    // --port is given twice and the later one wins, although the first stands before the command
    // and the second after it. Both options also beat the environment, which is the same as in the
    // parse above.
    const Command fromOptions = parseCommandLine(line("--port 1 read --port 2 --host 127.0.0.1"), env);
    EXPECT_EQ(fromOptions.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(fromOptions.port, 2);
}

struct RefusedCase {
    const char* name;
    const char* args;
    const char* helpOf;  // nullptr: the program's
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, isAUsageErrorThatPointsToTheRightHelp) {
    const RefusedCase& c = GetParam();
    try {
        // Reaching the next line means that nothing was thrown. An exception of another type
        // passes the handler below, and GoogleTest reports it as a failure of the case.
        parseCommandLine(line(c.args), QProcessEnvironment());
        FAIL() << "parsed";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.message.toStdString(), c.message);
        if (c.helpOf) {
            // An ASSERT, since the next line goes through the pointer.
            ASSERT_NE(e.command, nullptr);
            EXPECT_EQ(e.command->name.toStdString(), c.helpOf);
        } else {
            EXPECT_EQ(e.command, nullptr);
        }
    }
}

// An error found after the command is known points to that command's help, even when the bad
// option stands before it, as in "--port 70000 read". Only a line without a command points to the
// program's help. The messages quote the bad value, with the escape character replaced by U+FFFD,
// so that no raw control character reaches a terminal.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refused,
    ::testing::Values(
        RefusedCase{"noCommand", "--host 127.0.0.1", nullptr, "コマンドを指定してください"},
        RefusedCase{"portAboveTheLast", "--port 70000 read", "read", "ポートが範囲外です（70000）：1～65535 で指定します"},
        RefusedCase{"timeoutNegative", "info --timeout -5", "info",
                    "タイムアウトが範囲外です（-5）：1～2147483647 で指定します"},
        RefusedCase{"emptyHost", "read --host=", "read", "ホストが空です"},
        RefusedCase{"hostWithAnEscape", "read --host=a\x1b]0;x", "read", "ホストに制御文字が含まれています（a\uFFFD]0;x）"},
        RefusedCase{"bomWithoutCsv", "read --json --bom", "read", "--bom は CSV で書き出すときに指定します"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
