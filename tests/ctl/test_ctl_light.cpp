// talvex28ctl's read, info and relay without Qt against the full tool: the
// same bytes on stdout and stderr and the same exit status for every unit
// they can meet (in-process, against the simulator on 127.0.0.1); the
// command lines it takes, read as the full tool reads them; and its text
// rules against Qt's on every byte string and character that matters.

#include "core/ShownText.h"
#include "ctl/CommandLine.h"
#include "ctl/LightRead.h"
#include "ctl/PlainText.h"
#include "ctl/Writers.h"
#include "modbus/RegisterMap.h"
#include "tests/ctl/CtlRig.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <functional>
#include <map>
#include <random>

using namespace talvex;
using namespace talvex::ctltest;
using Kind = SimFault::Kind;
namespace light = talvex::ctl::light;
namespace plain = talvex::ctl::plain;

namespace {

// ---- the same output as the full tool ------------------------------------------------

using Setup = std::function<void(UnitSimulator&)>;

// The identification answer (the only one longer than the image's) as
// exception 02: the image is read, the texts are not.
void refuseIdentification(std::vector<std::uint8_t>& frame) {
    // Frames shorter than 100 bytes pass unchanged, so the other answers still reach the tool as
    // the simulator built them.
    if (frame.size() < 100)
        return;
    // Modbus marks an exception by the top bit of the function code, which is byte 7, right after
    // the seven-byte MBAP header. Byte 8 then holds the exception code, and nothing follows it.
    frame[7] |= 0x80;
    frame[8] = 0x02;
    frame.resize(9);
    // Bytes 4 and 5 are the header's big-endian length, counted from the unit id on: unit id,
    // function code and exception code make 3. With the old length left in place the frame would
    // look cut short instead of refused.
    frame[4] = 0;
    frame[5] = 3;
}

// One state or fault of the unit. The setup is run twice in a test, once before each tool, so it
// has to give the same result when repeated on the same simulator.
struct UnitCase {
    const char* name;
    Setup setup;
    // What both wait for an answer: longer where the answer is slow by
    // design, so that a loaded machine cannot turn it into a timeout.
    int timeoutMs = TimeoutMs;
};

// GoogleTest prints parameters with this operator; a failure then shows the case's name, as a
// std::function has no readable form.
std::ostream& operator<<(std::ostream& os, const UnitCase& c) { return os << c.name; }

// Sets the texts with ids 1, 2 and 6. The array is captured by value but holds bare pointers, so
// pass string literals or other text that outlives the returned Setup.
Setup texts(std::array<const char*, 3> model_firmware_name) {
    return [=](UnitSimulator& s) {
        s.setInfo(1, model_firmware_name[0]);
        s.setInfo(2, model_firmware_name[1]);
        s.setInfo(6, model_firmware_name[2]);
    };
}

// The fault is captured by value and handed over unchanged at each call. With .times = 1 the
// second tool therefore gets a fault with its full count again, not what the first run left of it.
Setup fault(SimFault f) {
    return [=](UnitSimulator& s) { s.setFault(f); };
}

// Each entry is combined with each of the CommandCases, so one more unit here means ten more
// tests. Names become part of test names and must be unique letters and digits. Some literals are
// split, as in "\xff\xfe" "a", because a hex escape takes all hex digits that follow and would
// swallow the letter.
const UnitCase UnitCases[] = {
    {"fixedUnit", [](UnitSimulator&) {}},
    {"relaysOnContactsOff",
     [](UnitSimulator& s) {
         // Channels 1, 3 and 4 get their relay on and channel 2 off, while the four contacts are
         // off, so a swap of relay and contact columns or of channels 1 and 2 changes the output.
         for (int ch = 1; ch <= 4; ++ch) {
             s.setRelay(ch, ch != 2);
             s.setContactInput(ch, false);
         }
     }},
    {"extremeAnalogValues",
     [](UnitSimulator& s) {
         // The two ends of the signed 32-bit range. The lower one is written as a subtraction
         // because 2147483648 does not fit an int, and a minus sign before it would apply to a
         // wider type.
         s.setAnalogValue(1, 2147483647);
         s.setAnalogValue(2, -2147483647 - 1);
         s.setAnalogValue(3, 7);
     }},
    {"analogNotReady", [](UnitSimulator& s) { s.setAnalogValid(false); }},
    {"calibrating", [](UnitSimulator& s) { s.setStatus(std::uint16_t(0x0002)); }},
    {"hiddenCharacters", texts({"\x1b]0;x\x07T\x7f", "a\u0085b\u202Ec\u2028", "\u200bn\ufeff\U000E0041\u2066"})},
    {"escapesAndQuotes", texts({"\"q\"\\b\b\f", "a,b\nc\rd\te", "x\"y,z"})},
    {"formulas", texts({"=1+2", "-3", "@SUM(1)"})},
    {"formulasWithBlanks", texts({"\t=1", "\r=1", "+x"})},
    {"wideAndNarrow", texts({"ＴＡＬＶＥＸ２８", "ｶﾀｶﾅ版", "第二工場\U00020B9F"})},
    {"emptyTexts", texts({"", "", ""})},
    {"brokenUtf8", texts({"\xff\xfe" "a\xc0\xaf", "\xe3\x81" "b\xed\xa0\x80", "c\xf4\x90\x80\x80\xe3"})},
    {"byteOrderMarks", texts({"\xef\xbb\xbfTALVEX", "\xef\xbb\xbf", "x\xef\xbb\xbfy\xef\xbf\xbe"})},
    {"refused", [](UnitSimulator& s) { s.setRefuseConnections(true); }},
    {"silent", fault({.kind = Kind::NoAnswer})},
    {"busy", fault({.kind = Kind::Busy})},
    {"busyOnce", fault({.kind = Kind::Busy, .times = 1})},
    {"exceptionNamed", fault({.kind = Kind::Exception, .exceptionCode = 0x02})},
    {"exceptionDeviceFailure", fault({.kind = Kind::Exception, .exceptionCode = 0x04})},
    {"exceptionUnknown", fault({.kind = Kind::Exception, .exceptionCode = 0x0C})},
    {"malformed", fault({.kind = Kind::Malformed})},
    {"wrongTransactionId", fault({.kind = Kind::WrongTransactionId})},
    {"wrongProtocolId", fault({.kind = Kind::WrongProtocolId})},
    {"closedWithoutAnswer", fault({.kind = Kind::CloseWithoutAnswer})},
    {"closedOnceThenAnswered", fault({.kind = Kind::CloseWithoutAnswer, .times = 1})},
    {"resetWithoutAnswer", fault({.kind = Kind::ResetWithoutAnswer})},
    {"droppedMidAnswer", fault({.kind = Kind::DropMidAnswer})},
    {"halfAnswer", fault({.kind = Kind::HalfAnswer})},
    {"strayBytes", fault({.kind = Kind::StrayBytes})},
    {"closeAfterAnswer", fault({.kind = Kind::CloseAfterAnswer})},
    {"trickled", fault({.kind = Kind::Trickle, .trickleMs = 1}), 10'000},
    {"identificationRefused", fault({.kind = Kind::Rewrite, .rewrite = refuseIdentification})},
};

// The words are appended to the unit's address and followed by --timeout, so they must begin with
// the command and must not set a timeout after it themselves.
struct CommandCase {
    const char* name;
    const char* args;  // after the unit's address
};

std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.name; }

// Table, JSON and CSV forms of the three commands the light tool takes. A line it leaves to the
// full tool does not belong here: the test stops with a failure when lightCommand returns nothing.
const CommandCase CommandCases[] = {
    {"read", "read"},
    {"readJson", "read --json"},
    {"readCsv", "read --csv"},
    {"readCsvWithBom", "read --csv --bom"},
    {"info", "info"},
    {"infoJson", "info --json"},
    {"infoCsvWithBom", "info --csv --bom"},
    {"relay", "relay 1 on 3 off"},
    {"relayJson", "relay 2 ON --json"},
    {"relayCsv", "relay 4 off 1 off --csv"},
};

// What a shell would see of one run. Both tools' results are brought into this form, so that one
// comparison covers the status and both streams, and a failure prints them together.
struct Bytes {
    int status;
    std::string out, err;
    bool operator==(const Bytes&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Bytes& b) {
    return os << "status " << b.status << "\n--- out\n" << b.out << "--- err\n" << b.err;
}

// The parameter is a pair from the two tables, one unit and one command, as Combine delivers it.
class SameBytes : public ::testing::TestWithParam<std::tuple<UnitCase, CommandCase>> {};

TEST_P(SameBytes, asTheFullTool) {
    const auto& [unit, command] = GetParam();
    // One unit (its address is in the error texts), set up afresh for each
    // run, so that a fault meets both alike.
    CtlRig rig;
    // The same argument list serves both runs: address first, then the command's words, then the
    // timeout. Building it once rules out a difference that comes from the test itself.
    QStringList args = rig.target();
    // The command's own --timeout wins over the one before it.
    args << words(command.args) << QStringLiteral("--timeout") << QString::number(unit.timeoutMs);
    unit.setup(rig.sim);
    const Outcome o = rig.runBare(args);
    const Bytes full{o.status, o.out.toStdString(), o.err.toStdString()};

    // Owns the text that argv points into. It is filled completely before the first c_str() is
    // taken: a growing vector moves its strings, and pointers into short ones, which are stored
    // inside the string object, would dangle.
    std::vector<std::string> kept{"talvex28ctl"};
    for (const QString& a : args)
        kept.push_back(a.toStdString());
    std::vector<const char*> argv;
    for (const std::string& a : kept)
        argv.push_back(a.c_str());
    // The lookup answers nullptr for every name, so variables set on the machine that runs the
    // tests cannot change the light tool's host or port.
    const auto taken = light::lightCommand(int(argv.size()), argv.data(), [](const char*) { return nullptr; });
    // Has to end the test here, because the command is dereferenced below.
    ASSERT_TRUE(taken);
    unit.setup(rig.sim);
    FakeClock clock;
    const light::Output l = light::run(*taken, clock);
    const Bytes lightweight{l.status, l.out, l.err};
    EXPECT_EQ(lightweight, full);
}

// Test names join both cases, for example busyOnce_readJson, which lets a filter pick one unit or
// one command.
INSTANTIATE_TEST_SUITE_P(Units, SameBytes, ::testing::Combine(::testing::ValuesIn(UnitCases), ::testing::ValuesIn(CommandCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The simulator's texts reach both as bytes, not through its defaults.
TEST(SameBytes, theTextsCompareAsTheUnitSentThem) {
    // The comparison above would also pass if both tools were given the same wrong text, so this
    // one pins an actual result. The byte 0xFF never occurs in UTF-8: it has to come out as
    // U+FFFD, the bytes EF BF BD, with the M after it intact.
    CtlRig rig;
    texts({"\xff" "M", "F", "N"})(rig.sim);
    FakeClock clock;
    // The command is filled in by position, without lightCommand: command, host, port, timeout,
    // format, BOM. A field added between these in light::Command would shift the values here.
    const light::Output o =
        light::run({light::Cmd::Read, "127.0.0.1", rig.sim.port(), TimeoutMs, light::Format::Json, false}, clock);
    EXPECT_NE(o.out.find("\"model\":\"\xEF\xBF\xBDM\""), std::string::npos) << o.out;
}

// ---- the command lines it takes ------------------------------------------------------

struct LineCase {
    // A case with taken false says only that lightCommand returns nothing and leaves the line to
    // the full tool. The line itself may be valid, as read --help is.
    const char* name;
    std::vector<const char*> args;  // after the program
    std::map<std::string, std::string> environment;
    bool taken;
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }

// Limits come as pairs: port 65535 is taken and 65536 is not, timeout 2147483647 is taken and
// 2147483648 is not. An option may stand once before and once after the command, as in
// commandOptionWins, but twice in one place is left to the full tool. For the lines taken, the
// expected values are not listed here; they come from the full tool's parser.
const LineCase LineCases[] = {
    {"bareRead", {"read"}, {}, true},
    {"optionsAfter", {"read", "--host", "127.0.0.1", "--port", "25001", "--timeout", "300"}, {}, true},
    {"optionsBefore", {"--host", "10.1.2.3", "--port=25002", "--timeout=1", "read", "--json"}, {}, true},
    {"commandOptionWins", {"--host", "a.example", "--port", "1", "read", "--host=b.example", "--port", "2"}, {}, true},
    {"environment", {"read", "--csv"}, {{"TALVEX28_HOST", "unit-7.plant"}, {"TALVEX28_PORT", "65535"}}, true},
    {"optionOverEnvironment", {"read", "--port", "30000"}, {{"TALVEX28_HOST", "h"}, {"TALVEX28_PORT", "1"}}, true},
    {"emptyEnvironment", {"read"}, {{"TALVEX28_HOST", ""}, {"TALVEX28_PORT", ""}}, true},
    {"bracketedIpv6", {"read", "--host", "[::1]", "--csv", "--bom"}, {}, true},
    {"bareIpv6", {"read", "--host=::1"}, {}, true},
    {"leadingZeros", {"read", "--port", "020000", "--timeout", "0005"}, {}, true},
    {"largestTimeout", {"read", "--timeout", "2147483647"}, {}, true},
    {"hostNamedRead", {"--host", "read", "read"}, {}, true},

    {"help", {"read", "--help"}, {}, false},
    {"shortHelp", {"read", "-h"}, {}, false},
    {"version", {"--version"}, {}, false},
    {"otherCommand", {"help", "read"}, {}, false},
    {"noCommand", {}, {}, false},
    {"unknownOption", {"read", "--jsn"}, {}, false},
    {"argument", {"read", "now"}, {}, false},
    {"jsonAndCsv", {"read", "--json", "--csv"}, {}, false},
    {"bomWithoutCsv", {"read", "--bom"}, {}, false},
    {"flagWithValue", {"read", "--json=1"}, {}, false},
    {"formatBeforeCommand", {"--json", "read"}, {}, false},
    {"twiceInOnePlace", {"read", "--port", "1", "--port", "2"}, {}, false},
    {"flagTwice", {"read", "--csv", "--csv"}, {}, false},
    {"endOfOptions", {"read", "--"}, {}, false},
    {"missingValue", {"read", "--host"}, {}, false},
    {"emptyHost", {"read", "--host="}, {}, false},
    {"blankHost", {"read", "--host", " 127.0.0.1"}, {}, false},
    {"controlInHost", {"read", "--host", "a\x1b" "b"}, {}, false},
    {"optionAsHost", {"read", "--host", "--json"}, {}, false},
    {"portZero", {"read", "--port", "0"}, {}, false},
    {"portTooLarge", {"read", "--port", "65536"}, {}, false},
    {"portWithSign", {"read", "--port", "+20000"}, {}, false},
    {"portWithBlanks", {"read", "--port", " 20000 "}, {}, false},
    {"timeoutZero", {"read", "--timeout", "0"}, {}, false},
    {"timeoutTooLarge", {"read", "--timeout", "2147483648"}, {}, false},
    {"environmentPortWithSign", {"read"}, {{"TALVEX28_PORT", "+20000"}}, false},
    {"environmentHostBlank", {"read"}, {{"TALVEX28_HOST", " h"}}, false},
    {"capitalRead", {"READ"}, {}, false},

    {"info", {"info", "--csv", "--bom"}, {}, true},
    {"infoArgument", {"info", "all"}, {}, false},
    {"relayPairs", {"relay", "1", "on", "4", "OFF"}, {}, true},
    {"relayOptionsBetween", {"--port", "2", "relay", "2", "--json", "On", "--host", "h"}, {}, true},
    {"relayAlone", {"relay"}, {}, false},
    {"relayOddArguments", {"relay", "1", "on", "2"}, {}, false},
    {"relayTwice", {"relay", "1", "on", "1", "off"}, {}, false},
    {"relayChannelZero", {"relay", "0", "on"}, {}, false},
    {"relayChannelFive", {"relay", "5", "on"}, {}, false},
    {"relayChannelPadded", {"relay", "01", "on"}, {}, false},
    {"relayStateOther", {"relay", "1", "yes"}, {}, false},
    {"relayStateWide", {"relay", "1", "\xef\xbd\x8f\xef\xbd\x8e"}, {}, false},
    {"relayNegative", {"relay", "-1", "on"}, {}, false},
    {"watch", {"watch", "--interval", "1"}, {}, false},
    {"calibrate", {"calibrate"}, {}, false},
    {"range", {"range"}, {}, false},
};

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, isTakenAsTheFullToolReadsItOrLeftToIt) {
    const LineCase& c = GetParam();
    // The program name comes first, as in main. No null pointer ends this list, so the count
    // passed along is its only bound.
    std::vector<const char*> argv{"talvex28ctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Behaves like getenv: nullptr for a name that is not set, but a pointer to an empty string
    // for one set to nothing. The emptyEnvironment case depends on that difference. The pointers
    // stay valid because the strings belong to the test's parameter.
    const auto environment = [&](const char* name) -> const char* {
        const auto it = c.environment.find(name);
        return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    const std::optional<light::Command> taken = light::lightCommand(int(argv.size()), argv.data(), environment);
    ASSERT_EQ(taken.has_value(), c.taken);
    // For a line left to the full tool there is no second reading to compare, so the test is
    // complete here.
    if (!taken)
        return;
    QStringList arguments;
    for (const char* a : argv)
        arguments << QString::fromUtf8(a);
    // Starts empty and gets just the case's variables, so that the full parser sees the same
    // environment as the lookup above.
    QProcessEnvironment env;
    for (const auto& [k, v] : c.environment)
        env.insert(QString::fromStdString(k), QString::fromStdString(v));
    const ctl::Command full = ctl::parseCommandLine(arguments, env);
    // A line the light tool runs must be one the full tool would run as well, not one it answers
    // straight away with a reply.
    ASSERT_FALSE(full.reply);
    // The tools have separate Cmd enums, matched here by name. A command newly taken by the light
    // tool needs an entry, or at() throws and the test fails.
    const std::map<light::Cmd, ctl::Cmd> same = {
        {light::Cmd::Read, ctl::Cmd::Read}, {light::Cmd::Info, ctl::Cmd::Info}, {light::Cmd::Relay, ctl::Cmd::Relay}};
    EXPECT_EQ(full.cmd, same.at(taken->cmd));
    EXPECT_EQ(taken->relayCodes, full.relayCodes);
    EXPECT_EQ(taken->host, full.host.toStdString());
    EXPECT_EQ(taken->port, full.port);
    EXPECT_EQ(taken->timeout, full.timeout);
    // The formats are compared by number, so both Format enums must keep their enumerators in the
    // same order.
    EXPECT_EQ(int(taken->format), int(full.format));
    EXPECT_EQ(taken->bom, full.bom);
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLine, ::testing::ValuesIn(LineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the text rules against Qt's ----------------------------------------------------

// Every string of one and two bytes, and random longer ones biased towards
// the bytes that make or break UTF-8.
std::vector<std::string> byteStrings() {
    // Gives 256 strings of one byte, 65,536 of two and 200,000 random ones, some with NUL bytes
    // inside. The empty string is not among them.
    std::vector<std::string> all;
    for (int a = 0; a < 256; ++a) {
        all.emplace_back(1, char(a));
        for (int b = 0; b < 256; ++b)
            all.push_back(std::string{char(a), char(b)});
    }
    // The seed is fixed and the standard defines this generator's sequence, so a mismatch found
    // once comes back in the next run. Remainders are taken directly, since the results of the
    // standard distributions may differ between libraries.
    std::mt19937 random(28);
    const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                         0xdf, 0xe0, 0xe3, 0xed, 0xef, 0xbb, 0xbe, 0xf0, 0xf4, 0xf5, 0xff};
    for (int n = 0; n < 200000; ++n) {
        // Lengths run from 3 to 8 bytes, since the remainder is 0 to 5.
        std::string s(std::size_t(3 + random() % 6), '\0');
        // Three bytes in four come from the list and the fourth may be anything. Purely random
        // bytes would seldom form a long sequence that is valid or fails just at its end. The
        // sizeof is the number of entries only because each entry is one byte.
        for (char& ch : s)
            ch = random() % 4 ? char(interesting[random() % sizeof interesting]) : char(random() % 256);
        all.push_back(s);
    }
    return all;
}

TEST(TextRules, unitBytesAreReadAsQtReadsThem) {
    int mismatches = 0;
    for (const std::string& s : byteStrings()) {
        // Qt's reading, turned back into UTF-8. The length is passed explicitly, as a NUL byte
        // would otherwise end the string early.
        const std::string qt = QString::fromUtf8(s.data(), qsizetype(s.size())).toStdString();
        if (plain::fromUnit(s) != qt && ++mismatches <= 5)
            ADD_FAILURE() << "bytes " << ::testing::PrintToString(s) << ": " << ::testing::PrintToString(plain::fromUnit(s))
                          << " against Qt's " << ::testing::PrintToString(qt);
    }
    // Mismatches are all counted but only the first five are printed, so a broken rule does not
    // flood the log; the total shows up here.
    EXPECT_EQ(mismatches, 0);
}

// Texts of characters from every class the rules tell apart: ASCII and
// its controls, hidden ones, wide ones, beyond the BMP.
std::vector<QString> characterTexts() {
    // Several entries are direct neighbours, such as 0xa4cf and 0xa4d0 or 0xff60 and 0xff61, so a
    // range that ends one character too early or late shows up. There are no surrogates: each text
    // must survive the way to UTF-8 and back unchanged.
    const char32_t pool[] = {'a',     ' ',     ',',     '"',     '\\',    '=',     '+',     '-',     '@',
                             '\t',    '\r',    '\n',    '\b',    '\f',    0x01,    0x1b,    0x1f,    0x7f,
                             0x85,    0x9f,    0xa0,    0xb5,    0x61c,   0x1100,  0x115f,  0x1160,  0x200b,
                             0x200f,  0x2028,  0x202e,  0x2060,  0x2066,  0x2069,  0x2e80,  0x303e,  0x303f,
                             0x3041,  0x30a2,  0xa4cf,  0xa4d0,  0xac00,  0xd7a3,  0xf900,  0xfe30,  0xfe4f,
                             0xfeff,  0xff01,  0xff60,  0xff61,  0xffe0,  0xffe6,  0xfffd,  0xfffe,  0x1f600,
                             0x20000, 0x3fffd, 0x3fffe, 0xe0000, 0xe0041, 0xe007f, 0xe0080, 0x10ffff};
    std::vector<QString> all;
    // Each character first stands alone, where a mismatch names its cause directly. Those above
    // 0xffff become two QChars, which the Qt side has to treat as one character.
    for (char32_t c : pool)
        all.push_back(QString::fromUcs4(&c, 1));
    std::mt19937 random(2028);
    for (int n = 0; n < 20000; ++n) {
        // One to eight characters; the filler is overwritten in the loop below.
        std::u32string s(std::size_t(1 + random() % 8), U'a');
        for (char32_t& c : s)
            c = pool[random() % std::size(pool)];
        all.push_back(QString::fromUcs4(s.data(), qsizetype(s.size())));
    }
    return all;
}

TEST(TextRules, shownWidthJsonAndCsvAreQtsFormsOfEachText) {
    int mismatches = 0;
    // Counts over all the rules together, so the five printed mismatches may all belong to the
    // first rule that breaks.
    const auto check = [&](const char* rule, const QString& text, const std::string& ours, const std::string& qt) {
        if (ours != qt && ++mismatches <= 5)
            ADD_FAILURE() << rule << " of " << ::testing::PrintToString(text.toStdString()) << ": "
                          << ::testing::PrintToString(ours) << " against " << ::testing::PrintToString(qt);
    };
    for (const QString& text : characterTexts()) {
        // The plain functions work on UTF-8 and Qt's on QString, so each text is passed in both
        // forms.
        const std::string utf8 = text.toStdString();
        check("shownText", text, plain::shownText(utf8), shownText(text).toStdString());
        check("displayWidth", text, std::to_string(plain::displayWidth(utf8)), std::to_string(ctl::displayWidth(text)));
        // The full tool's function writes a whole object, so the plain string is wrapped in the
        // same braces and key before comparing.
        const std::string json = ctl::jsonLine({{QStringLiteral("k"), text}}).toStdString();
        check("jsonString", text, "{\"k\":" + plain::jsonString(utf8) + "}", json);
        check("csvText", text, plain::csvText(utf8), ctl::csvText(text).toStdString());
        // The text stands in the middle of one row and at both ends of the other, beside an empty
        // cell. Each column thus has to fit the text next to a short or empty neighbour.
        check("table", text, plain::table({{"x", utf8, "1"}, {utf8, "", utf8}}),
              ctl::table({{QStringLiteral("x"), text, QStringLiteral("1")}, {text, QString(), text}}).toStdString());
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
