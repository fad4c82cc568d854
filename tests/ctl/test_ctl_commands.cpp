// talvex28ctl's commands in-process against the simulator on 127.0.0.1:
// what each writes (parsed back), its exit status, and what reached the unit.

#include "core/UnitError.h"
#include "ctl/Reading.h"
#include "ctl/Timestamp.h"
#include "ctl/Writers.h"
#include "tests/ctl/CtlRig.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <array>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>

using namespace talvex;
using namespace talvex::ctltest;
using Kind = SimFault::Kind;
using Ms = std::chrono::milliseconds;

namespace {

using Setup = std::function<void(UnitSimulator&)>;

// ---- machine-readable outputs ------------------------------------------------

struct OutputCase {
    const char* name;
    const char* args;
    // Brings the simulator into the state the case needs before the command runs. Null leaves it
    // as fixedUnit() made it.
    Setup setup;
    int status;
    // Keys as fieldsOf() builds them, with the text expected. Fields not listed here are not
    // compared, so a case names only what it is about.
    std::vector<std::pair<const char*, const char*>> fields;
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) { return os << c.name; }

class Output : public ::testing::TestWithParam<OutputCase> {};

// The simulator counts relays from 0, while the command line and the outputs count from 1: on[1]
// is what appears as relay2.
void relays(UnitSimulator& s, std::array<bool, 4> on) {
    for (int i = 0; i < 4; ++i)
        s.setRelay(i, on[std::size_t(i)]);
}

void codes(UnitSimulator& s, std::array<std::int16_t, 8> c) {
    for (int i = 0; i < 8; ++i)
        s.setChannelCode(i, c[std::size_t(i)]);
}

// All eight codes differ, so a value shown for or written to the wrong channel cannot match by
// chance. As the expectations below show, the high byte selects the rate and the low byte the
// range: 0x701 (1793) is pm2.5 at 101.1, 0x100 (256) is 0-2.5 at 1.88, and -1 is off.
const std::array<std::int16_t, 8> Mixed = {0, 0x701, -1, 0x100, 0x501, 1, 0x300, 0x600};

TEST_P(Output, parsesBackToTheUnitsState) {
    const OutputCase& c = GetParam();
    CtlRig rig;
    // Calling an empty std::function throws std::bad_function_call, and several cases have no
    // setup.
    if (c.setup)
        c.setup(rig.sim);
    const Outcome o = rig.run(words(c.args));
    // Everything after this reads the output, which says little once the status is wrong, so the
    // case ends here and prints both streams.
    ASSERT_EQ(o.status, c.status) << show(o);
    ASSERT_TRUE(o.out.endsWith(QLatin1Char('\n'))) << show(o);
    const QMap<QString, QString> got = fieldsOf(o.out);
    for (const auto& [key, value] : c.fields) {
        // Checked before the value is read: value() gives an empty string for a missing key, which
        // would pass for the fields that are expected to be empty, such as ain1 of a busy unit.
        ASSERT_TRUE(got.contains(QString::fromUtf8(key))) << key << "\n" << show(o);
        EXPECT_EQ(got.value(QString::fromUtf8(key)).toStdString(), value) << key;
    }
    // The markers fieldsOf() leaves behind. A ragged row would otherwise go unnoticed, because the
    // good rows still supply the fields that were compared.
    EXPECT_FALSE(got.contains(QStringLiteral("<parse error>"))) << show(o);
    EXPECT_FALSE(got.contains(QStringLiteral("<ragged row>"))) << show(o);
}

// Status 3 comes with output too: without valid analog values the ain fields are empty, while
// contacts and relays are still shown. Switches are true/false in JSON and 1/0 in CSV. Relays not
// named keep their state, as relay3 does in "relay 2 on 4 on". Rates may be typed in full-width
// digits and with Hz: １０１．１Hz with 0-2.5 gives 1792 (0x700), and 30Hz with PM2.5 gives 1025
// (0x401).
INSTANTIATE_TEST_SUITE_P(
    Commands, Output,
    ::testing::Values(
        OutputCase{"readJson", "read --json", [](UnitSimulator& s) { relays(s, {false, true, false, true}); }, 0,
                   {{"model", "TALVEX28"}, {"firmware", "Rev.2.10"}, {"name", "第二工場ユニット"},
                    {"ain1", "-250"},      {"ain2", "40000"},      {"ain3", "0"},
                    {"ain4", "2500000"},   {"ain5", "-2500000"},   {"ain6", "1"},
                    {"ain7", "-1"},        {"ain8", "123456"},     {"di1", "true"},
                    {"di2", "false"},      {"di3", "true"},        {"di4", "false"},
                    {"relay1", "false"},   {"relay2", "true"},     {"relay3", "false"},
                    {"relay4", "true"},    {"status", "ok"}}},
        OutputCase{"readCsv", "read --csv", [](UnitSimulator& s) { relays(s, {true, false, false, false}); }, 0,
                   {{"model", "TALVEX28"}, {"name", "第二工場ユニット"}, {"ain1", "-250"}, {"ain8", "123456"},
                    {"di1", "1"}, {"di2", "0"}, {"relay1", "1"}, {"relay4", "0"}, {"status", "ok"}}},
        OutputCase{"readJsonWithoutAnalogValues", "read --json", [](UnitSimulator& s) { s.setAnalogValid(false); },
                   3, {{"ain1", ""}, {"ain8", ""}, {"di1", "true"}, {"relay1", "false"}, {"status", "busy"}}},
        OutputCase{"readCsvDuringCalibration", "read --csv", [](UnitSimulator& s) { s.startCalibration(); }, 3,
                   {{"ain1", ""}, {"ain4", ""}, {"di3", "1"}, {"status", "busy"}}},
        OutputCase{"infoJson", "info --json", nullptr, 0,
                   {{"model", "TALVEX28"},
                    {"firmware", "Rev.2.10"},
                    {"serial", "S1, lot 7"},
                    {"hardware", "HW-B"},
                    {"mac", "02:00:00:00:00:28"},
                    {"name", "第二工場ユニット"}}},
        OutputCase{"infoCsvQuotesAComma", "info --csv", nullptr, 0,
                   {{"model", "TALVEX28"}, {"serial", "S1, lot 7"}, {"name", "第二工場ユニット"}}},
        OutputCase{"relayOnTwoJson", "relay 2 on 4 on --json",
                   [](UnitSimulator& s) { relays(s, {false, false, true, false}); }, 0,
                   {{"relay1", "false"}, {"relay2", "true"}, {"relay3", "true"}, {"relay4", "true"}}},
        OutputCase{"relayOffCsv", "relay 1 OFF --csv", [](UnitSimulator& s) { relays(s, {true, true, false, false}); },
                   0, {{"relay1", "0"}, {"relay2", "1"}, {"relay3", "0"}, {"relay4", "0"}}},
        OutputCase{"rangeShownCsv", "range --csv", [](UnitSimulator& s) { codes(s, Mixed); }, 0,
                   {{"code1", "0"},     {"range1", "0-2.5"}, {"rate1", "15.0"},  {"code2", "1793"},
                    {"range2", "pm2.5"}, {"rate2", "101.1"}, {"code3", "-1"},    {"range3", "off"},
                    {"rate3", ""},       {"code4", "256"},   {"rate4", "1.88"},  {"rate5", "61.6"},
                    {"range6", "pm2.5"}, {"rate6", "15.0"},  {"rate7", "7.51"},  {"rate8", "84.5"}}},
        OutputCase{"rangeShownJson", "range --json", [](UnitSimulator& s) { codes(s, Mixed); }, 0,
                   {{"code2", "1793"}, {"range2", "pm2.5"}, {"rate2", "101.1"}, {"range3", "off"}, {"rate3", ""},
                    {"code8", "1536"}}},
        OutputCase{"rangeUnknownCodeShownAsSuch", "range --json",
                   [](UnitSimulator& s) { s.setChannelCode(5, 0x0800); }, 0,
                   {{"code6", "2048"}, {"range6", ""}, {"rate6", ""}, {"code5", "0"}, {"range5", "0-2.5"}}},
        OutputCase{"rangeSetPrintsWhatIsInForce", "range 3 pm2.5 3.76 --json", [](UnitSimulator& s) { codes(s, Mixed); },
                   0, {{"code3", "513"}, {"range3", "pm2.5"}, {"rate3", "3.76"}, {"code2", "1793"}, {"code4", "256"}}},
        OutputCase{"rangeFullWidthRateAndHz", "range 1 0-2.5 １０１．１Hz 8 PM2.5 30Hz --csv", nullptr, 0,
                   {{"code1", "1792"}, {"code8", "1025"}, {"rate8", "30.0"}, {"code2", "0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- tables for persons ----------------------------------------------------------

struct TableCase {
    const char* name;
    const char* args;
    Setup setup;
    // A row's label and the cells after it. The empty label stands for the line of column
    // headings, which starts with blanks and which tableRows() files under the empty key.
    std::vector<std::pair<const char*, std::vector<const char*>>> rows;
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.name; }

class Table : public ::testing::TestWithParam<TableCase> {};

// Compares whole rows, so a cell too many or too few fails as well as a wrong one. Rows that a
// case does not list are not looked at.
TEST_P(Table, showsTheValuesInTheirRows) {
    const TableCase& c = GetParam();
    CtlRig rig;
    if (c.setup)
        c.setup(rig.sim);
    const Outcome o = rig.run(words(c.args));
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = tableRows(o.out);
    for (const auto& [label, cells] : c.rows) {
        QStringList expected;
        for (const char* cell : cells)
            expected << QString::fromUtf8(cell);
        // A missing row would otherwise be reported as an empty list of cells; this names the
        // label and prints the output.
        ASSERT_TRUE(rows.contains(QString::fromUtf8(label))) << label << "\n" << show(o);
        EXPECT_EQ(rows.value(QString::fromUtf8(label)), expected) << label << "\n" << show(o);
    }
}

// The rows of "range" differ in length: Ch.3 is off and has no rate, so only its range cell is
// left. The serial "S1, lot 7" stays one cell because it holds single blanks only, and tableRows()
// parts cells at two or more.
INSTANTIATE_TEST_SUITE_P(
    Commands, Table,
    ::testing::Values(
        TableCase{"read",
                  "read",
                  [](UnitSimulator& s) { relays(s, {false, false, true, false}); },
                  {{"機種名", {"TALVEX28"}},
                   {"ファームウェア版", {"Rev.2.10"}},
                   {"ユニット名", {"第二工場ユニット"}},
                   {"", {"Ch.1", "Ch.2", "Ch.3", "Ch.4", "Ch.5", "Ch.6", "Ch.7", "Ch.8"}},
                   {"アナログ入力(µV)", {"-250", "40000", "0", "2500000", "-2500000", "1", "-1", "123456"}},
                   {"接点入力", {"ON", "OFF", "ON", "OFF"}},
                   {"リレー出力", {"OFF", "OFF", "ON", "OFF"}}}},
        TableCase{"info",
                  "info",
                  nullptr,
                  {{"機種名", {"TALVEX28"}},
                   {"シリアル番号", {"S1, lot 7"}},
                   {"ハードウェア版", {"HW-B"}},
                   {"MACアドレス", {"02:00:00:00:00:28"}},
                   {"ユニット名", {"第二工場ユニット"}}}},
        TableCase{"relay", "relay 4 on", nullptr, {{"リレー出力", {"OFF", "OFF", "OFF", "ON"}}}},
        TableCase{"range",
                  "range",
                  [](UnitSimulator& s) { codes(s, Mixed); },
                  {{"", {"レンジ", "レート"}},
                   {"Ch.1", {"０～＋２．５Ｖ", "１５．０Hz"}},
                   {"Ch.2", {"－２．５～＋２．５Ｖ", "１０１．１Hz"}},
                   {"Ch.3", {"計測しない"}},
                   {"Ch.4", {"０～＋２．５Ｖ", "１．８８Hz"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- range: one channel changes, the others keep their codes -----------------------

struct RangeCase {
    const char* name;
    const char* args;
    // Index 0 is Ch.1. Both arrays list all eight codes, so a case also states which channels must
    // not change.
    std::array<std::int16_t, 8> before;
    std::array<std::int16_t, 8> after;
};

std::ostream& operator<<(std::ostream& os, const RangeCase& c) { return os << c.name; }

class RangeChange : public ::testing::TestWithParam<RangeCase> {};

// Checks the result twice: in the simulator itself, and through a second command that reads the
// codes back over the link. The second check ties the printed channel numbers, from 1, to the
// simulator's indices, from 0.
TEST_P(RangeChange, sendsTheNamedChannelsAndKeepsTheRest) {
    const RangeCase& c = GetParam();
    CtlRig rig;
    codes(rig.sim, c.before);
    const Outcome o = rig.run(words(c.args));
    ASSERT_EQ(o.status, 0) << show(o);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rig.sim.channelCode(i), c.after[std::size_t(i)]) << "Ch." << i + 1;
    // What it prints is what the unit now holds.
    const auto printed = fieldsOf(rig.run(words("range --csv")).out);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(printed.value(QStringLiteral("code%1").arg(i + 1)).toInt(), c.after[std::size_t(i)]);
}

// oneChannel gives Ch.5 the code it already has, 0x501 for pm2.5 at 61.6, so nothing may change.
// backOnFromOff takes Ch.3 from -1 to 0x100. threeAtOnce starts from zeros and sets 0x701, -1 and
// 0x600 at Ch.1, Ch.4 and Ch.7, while the other five stay 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, RangeChange,
    ::testing::Values(RangeCase{"oneChannel", "range 5 pm2.5 61.6", Mixed, {0, 0x701, -1, 0x100, 0x501, 1, 0x300, 0x600}},
                      RangeCase{"oneChannelOfEightDistinct", "range 2 0-2.5 15.0", Mixed,
                                {0, 0x000, -1, 0x100, 0x501, 1, 0x300, 0x600}},
                      RangeCase{"offKeepsTheOthers", "range 8 off", Mixed, {0, 0x701, -1, 0x100, 0x501, 1, 0x300, -1}},
                      RangeCase{"backOnFromOff", "range 3 0-2.5 1.88", Mixed,
                                {0, 0x701, 0x100, 0x100, 0x501, 1, 0x300, 0x600}},
                      RangeCase{"threeAtOnce", "range 1 pm2.5 101.1 4 off 7 0-2.5 84.5",
                                {0, 0, 0, 0, 0, 0, 0, 0},
                                {0x701, 0, 0, -1, 0, 0, 0x600, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The write carries all eight codes, so the command must know those of the seven channels not
// named before it can send anything. Writing without that read would overwrite them.
TEST(RangeTraffic, readsTheCodesFirstThenSendsThemInOneWrite) {
    CtlRig rig;
    codes(rig.sim, Mixed);
    // Counted as a difference, so that whatever the simulator has served before the command does
    // not matter.
    const auto before = rig.sim.transactions();
    ASSERT_EQ(rig.run(words("range 1 off")).status, 0);
    // Read the codes, write all eight, read them back.
    EXPECT_EQ(rig.sim.transactions() - before, 3u);
}

// ---- exit statuses ----------------------------------------------------------------

struct StatusCase {
    const char* name;
    const char* args;
    Setup setup;
    // One of 0, 1 or 3. Usage errors, status 2, have their own table because they must not reach
    // the unit.
    int status;
    qint32 error;  // 1: the number in the error line on stderr; 0: none expected
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.name; }

class Status : public ::testing::TestWithParam<StatusCase> {};

// What stderr must hold depends on the status: nothing after success, an error line first after a
// failure, and a line that is just "busy" when the unit was busy.
TEST_P(Status, endsWithItsStatusAndSaysWhy) {
    const StatusCase& c = GetParam();
    CtlRig rig;
    if (c.setup)
        c.setup(rig.sim);
    const Outcome o = rig.run(words(c.args));
    ASSERT_EQ(o.status, c.status) << show(o);
    const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Switches on the expected status, which the ASSERT above has shown to be the actual one. The
    // default branch catches a table entry with a status that this test has no rule for.
    switch (c.status) {
    case ctl::ExitDone: EXPECT_TRUE(o.err.isEmpty()) << show(o); break;
    case ctl::ExitFailed:
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(errorNumber(lines.first()), c.error) << show(o);
        break;
    // Looks for a whole line, so "busy" inside a longer message does not count.
    case ctl::ExitBusy: EXPECT_TRUE(lines.contains(QStringLiteral("busy"))) << show(o); break;
    default: FAIL() << "no such status in the table";
    }
}

// A plain function, so it can stand in the tables wherever a Setup is wanted.
void refuse(UnitSimulator& s) { s.setRefuseConnections(true); }
// Gives `function` to tie the fault to one kind of Modbus request: 3 reads registers, 5 writes one
// coil, 6 writes one register, 16 writes several. The lambda copies its values, since it runs long
// after this call has returned.
Setup fault(Kind kind, int function = 0, int code = 4) {
    return [=](UnitSimulator& s) { s.setFault({.kind = kind, .functionCode = function, .exceptionCode = code}); };
}

// Two different states end in status 3: the unit answers busy, or the unit is calibrating or has
// no valid analog values. Any other Modbus exception is a failure with UnitException. "calibrate
// --wait" on a unit that is already calibrating is refused as busy; it does not wait for the
// calibration in progress. readSilentUnit has to sit out the 250 ms timeout that target() sets.
INSTANTIATE_TEST_SUITE_P(
    Commands, Status,
    ::testing::Values(
        StatusCase{"readDone", "read", nullptr, 0, 0},
        StatusCase{"calibrateStarted", "calibrate", nullptr, 0, 0},
        StatusCase{"readRefused", "read", refuse, 1, err::ConnectFailed},
        StatusCase{"infoRefused", "info --json", refuse, 1, err::ConnectFailed},
        StatusCase{"rangeRefused", "range", refuse, 1, err::ConnectFailed},
        StatusCase{"calibrateRefused", "calibrate", refuse, 1, err::ConnectFailed},
        StatusCase{"readUnitException", "read --csv", fault(Kind::Exception), 1, err::UnitException},
        StatusCase{"readSilentUnit", "read", fault(Kind::NoAnswer), 1, err::Timeout},
        StatusCase{"readDropped", "read", fault(Kind::DropMidAnswer), 1, err::LinkLost},
        StatusCase{"readMalformed", "read", fault(Kind::Malformed), 1, err::BadResponse},
        StatusCase{"relayCoilRefused", "relay 1 on", fault(Kind::Exception, 5, 2), 1, err::UnitException},
        StatusCase{"relayUnitSaysBusy", "relay 1 on", fault(Kind::Busy, 5), 3, 0},
        StatusCase{"readUnitSaysBusy", "read --json", fault(Kind::Busy), 3, 0},
        StatusCase{"infoUnitSaysBusy", "info", fault(Kind::Busy), 3, 0},
        StatusCase{"rangeReadUnitSaysBusy", "range --csv", fault(Kind::Busy, 3), 3, 0},
        StatusCase{"rangeWriteRefused", "range 1 off", fault(Kind::Exception, 16, 3), 1, err::UnitException},
        StatusCase{"calibrateBusy", "calibrate", [](UnitSimulator& s) { s.startCalibration(); }, 3, 0},
        StatusCase{"calibrateWaitBusy", "calibrate --wait", [](UnitSimulator& s) { s.startCalibration(); }, 3, 0},
        StatusCase{"calibrateUnitSaysBusy", "calibrate", fault(Kind::Busy, 6), 3, 0},
        StatusCase{"rangeDuringCalibration", "range 2 off", [](UnitSimulator& s) { s.startCalibration(); }, 3, 0},
        StatusCase{"rangeUnitSaysBusy", "range 2 pm2.5 30", fault(Kind::Busy, 16), 3, 0},
        StatusCase{"readAnalogNotValid", "read", [](UnitSimulator& s) { s.setAnalogValid(false); }, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a name and a setup. Both setups leave the reading of the codes possible and stop the
// change, one through a calibration and one through a busy answer to the write.
class RangeBusy : public ::testing::TestWithParam<std::pair<const char*, Setup>> {};

TEST_P(RangeBusy, leavesEveryCodeAsItWas) {
    CtlRig rig;
    codes(rig.sim, Mixed);
    // Comes after codes(), so that the starting codes are in place before the unit turns busy.
    GetParam().second(rig.sim);
    // Both channels would visibly change, Ch.1 from 0 to 0x701 and Ch.3 from -1 to 0, so a partly
    // applied command cannot pass.
    ASSERT_EQ(rig.run(words("range 1 pm2.5 101.1 3 0-2.5 15.0")).status, ctl::ExitBusy);
    rig.sim.clearFault();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rig.sim.channelCode(i), Mixed[std::size_t(i)]) << "Ch." << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Commands, RangeBusy,
                         ::testing::Values(std::pair<const char*, Setup>{"calibrating",
                                                                         [](UnitSimulator& s) { s.startCalibration(); }},
                                           std::pair<const char*, Setup>{"unitSaysBusy", fault(Kind::Busy, 16)}),
                         [](const auto& info) { return std::string(info.param.first); });

// Output and failure go together here: the command ends with status 1 and still prints the relays.
// The fault is tied to function 5, the coil write, so the read that follows it works. relay1 shows
// false, the state in the unit and not the one asked for.
TEST(RelayFailure, stillShowsTheRelaysReadBack) {
    CtlRig rig;
    relays(rig.sim, {false, true, false, false});
    rig.sim.setFault({.kind = Kind::Exception, .functionCode = 5, .exceptionCode = 2});
    const Outcome o = rig.run(words("relay 1 on --json"));
    ASSERT_EQ(o.status, 1) << show(o);
    const auto got = fieldsOf(o.out);
    EXPECT_EQ(got.value(QStringLiteral("relay1")), QStringLiteral("false"));
    EXPECT_EQ(got.value(QStringLiteral("relay2")), QStringLiteral("true"));
}

TEST(Relay, sendsEveryPairInOneCommand) {
    CtlRig rig;
    // All on at the start, so relay 1, which the command does not name, has to stay on, while 2
    // and 4 must go off. The pairs are given out of order, and 3 is already in the state asked
    // for.
    relays(rig.sim, {true, true, true, true});
    const auto before = rig.sim.transactions();
    const Outcome o = rig.run(words("relay 4 off 2 off 3 on"));
    ASSERT_EQ(o.status, 0) << show(o);
    const std::array<bool, 4> now = {rig.sim.relay(0), rig.sim.relay(1), rig.sim.relay(2), rig.sim.relay(3)};
    EXPECT_EQ(now, (std::array<bool, 4>{true, false, true, false}));
    // One coil write per relay named (the unit's relay command), one read back.
    EXPECT_EQ(rig.sim.transactions() - before, 4u);
}

// ---- usage errors: status 2, a message, and no traffic at all ---------------------------

struct UsageCase {
    const char* name;
    // Split by words(), so an empty text adds nothing and leaves a line with the address options
    // alone.
    const char* args;  // after the simulator's address
};

std::ostream& operator<<(std::ostream& os, const UsageCase& c) { return os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

// run() supplies a good address in front, so the refusal can only come from the case's own words.
// No connection at all means that the whole line is checked before the unit is contacted.
TEST_P(Usage, isRefusedBeforeTheUnitIsAsked) {
    CtlRig rig;
    const Outcome o = rig.run(words(GetParam().args));
    EXPECT_EQ(o.status, ctl::ExitUsage) << show(o);
    // Usage errors go to stderr only, so a pipe that reads stdout gets no stray text.
    EXPECT_TRUE(o.out.isEmpty()) << show(o);
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("talvex28ctl: "))) << show(o);
    EXPECT_TRUE(o.err.contains(QStringLiteral("--help"))) << show(o);
    EXPECT_EQ(rig.sim.connectionsAccepted(), 0u);
}

// Many cases lie just outside a limit: 0.09 s is under the 0.1 s interval that the Pace cases use,
// 2147483648 is one more than a signed 32-bit number holds, and relay 5 and range 9 follow the
// last channel. Others are words a lenient number parser would take, such as 1e3, 1s or 2.5 for a
// count. The tab in hostWithATab stays inside the host, because words() splits at blanks only.
INSTANTIATE_TEST_SUITE_P(Commands, Usage,
                         ::testing::Values(UsageCase{"noCommand", ""}, UsageCase{"unknownCommand", "status"},
                                           UsageCase{"unknownOption", "read --yaml"},
                                           UsageCase{"unknownGlobalOption", "--verbose read"},
                                           UsageCase{"jsonAndCsv", "read --json --csv"},
                                           UsageCase{"readTakesNoArguments", "read 1"},
                                           UsageCase{"infoTakesNoArguments", "info all"},
                                           UsageCase{"portNotANumber", "--port twenty read"},
                                           UsageCase{"timeoutNotANumber", "read --timeout 1s"},
                                           UsageCase{"portMissingItsValue", "read --port"},
                                           UsageCase{"watchWithoutInterval", "watch"},
                                           UsageCase{"watchTooFast", "watch --interval 0.09"},
                                           UsageCase{"watchIntervalZero", "watch --interval 0"},
                                           UsageCase{"watchIntervalNegative", "watch --interval=-1"},
                                           UsageCase{"watchIntervalNotANumber", "watch --interval 1e3"},
                                           UsageCase{"watchCountZero", "watch --interval 1 --count 0"},
                                           UsageCase{"watchCountFraction", "watch --interval 1 --count 2.5"},
                                           UsageCase{"watchBomWithJson", "watch --interval 1 --json --bom"},
                                           UsageCase{"readBomWithoutCsv", "read --bom"},
                                           UsageCase{"bomForCalibrateNotTaken", "calibrate --bom"},
                                           UsageCase{"quietForReadNotTaken", "read --quiet"},
                                           UsageCase{"portZero", "--port 0 read"},
                                           UsageCase{"portAboveTheLast", "--port 70000 read"},
                                           UsageCase{"portNegative", "read --port=-1"},
                                           UsageCase{"timeoutZero", "read --timeout 0"},
                                           UsageCase{"timeoutNegative", "--timeout -5 read"},
                                           UsageCase{"timeoutBeyond32Bits", "read --timeout 2147483648"},
                                           UsageCase{"emptyHost", "info --host="},
                                           UsageCase{"hostWithATab", "info --host=127.0.0.1\tx"},
                                           UsageCase{"hostWithAnEscape", "info --host=\x1b]0;x"},
                                           UsageCase{"relayNothing", "relay"},
                                           UsageCase{"relayHalfAPair", "relay 1"},
                                           UsageCase{"relayChannelZero", "relay 0 on"},
                                           UsageCase{"relayChannelFive", "relay 5 off"},
                                           UsageCase{"relayBadState", "relay 1 1"},
                                           UsageCase{"relayTwice", "relay 1 on 1 off"},
                                           UsageCase{"maxWaitWithoutWait", "calibrate --max-wait 5"},
                                           UsageCase{"maxWaitZero", "calibrate --wait --max-wait 0"},
                                           UsageCase{"calibrateTakesNoArguments", "calibrate now"},
                                           UsageCase{"rangeChannelNine", "range 9 off"},
                                           UsageCase{"rangeChannelNotANumber", "range one off"},
                                           UsageCase{"rangeMissingRate", "range 1 pm2.5"},
                                           UsageCase{"rangeUnknownRange", "range 1 0-5 15.0"},
                                           UsageCase{"rangeUnknownRate", "range 1 0-2.5 16"},
                                           UsageCase{"rangeRateInKilohertz", "range 1 0-2.5 0.1011kHz"},
                                           UsageCase{"rangeTwice", "range 1 off 1 pm2.5 15.0"},
                                           UsageCase{"helpUnknownCommand", "help status"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    const char* args;
    const char* message;  // the line after "talvex28ctl: "
};

std::ostream& operator<<(std::ostream& os, const MessageCase& c) { return os << c.name; }

class UsageMessage : public ::testing::TestWithParam<MessageCase> {};

// Uses runBare(), so the tool sees nothing but the case's words. Only the first line is compared;
// the pointer to --help that Usage looks for is not part of it.
TEST_P(UsageMessage, namesWhatIsWrongInJapanese) {
    CtlRig rig;
    const Outcome o = rig.runBare(words(GetParam().args));
    ASSERT_EQ(o.status, ctl::ExitUsage) << show(o);
    EXPECT_EQ(o.err.split(QLatin1Char('\n')).first().toStdString(), std::string("talvex28ctl: ") + GetParam().message);
}

// An option's message names the option without its value: "--json=yes" is reported as --json.
// Wrong commands and states are quoted as they were typed.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageMessage,
    ::testing::Values(MessageCase{"missingValue", "read --host", "オプションの値がありません（--host）"},
                      MessageCase{"valueForASwitch", "read --json=yes", "オプションは値をとりません（--json）"},
                      MessageCase{"unknownOption", "read --yaml", "オプションが不明です（--yaml）"},
                      MessageCase{"unknownCommand", "status", "コマンドが不明です（status）"},
                      MessageCase{"relayState", "relay 2 up", "リレーの状態が不正です（up）：on か off で指定します"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST with the name of the parameterized fixture forms a suite of its own, because the
// other one is registered as Commands/Usage. It runs once, with no parameter.
TEST(Usage, badPortInTheEnvironmentIsAUsageError) {
    CtlRig rig;
    QProcessEnvironment env;
    // The host is good, so only the port, which is not a number, can be what is refused.
    env.insert(QStringLiteral("TALVEX28_HOST"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("TALVEX28_PORT"), QStringLiteral("port"));
    const Outcome o = rig.runBare(words("read"), env);
    EXPECT_EQ(o.status, ctl::ExitUsage) << show(o);
    EXPECT_EQ(rig.sim.connectionsAccepted(), 0u);
}

// ---- where the unit is: options, environment ------------------------------------------

struct AddressCase {
    const char* name;
    // A function instead of a list, because the simulator's port is known only once the rig of the
    // running case exists. The lambdas in the table capture nothing, so they convert to plain
    // function pointers.
    QStringList (*args)(const CtlRig&);
    QStringList (*env)(const CtlRig&);  // NAME=VALUE
    int status;
};

std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }

class Address : public ::testing::TestWithParam<AddressCase> {};

QString simPort(const CtlRig& r) { return QString::number(r.sim.port()); }

// Of several places that name the unit the strongest must win: an option after the command, then
// one before it, then the environment. runBare() is needed here, since run() would put the
// simulator's address on every command line.
TEST_P(Address, reachesTheUnitNamedLast) {
    const AddressCase& c = GetParam();
    CtlRig rig;
    QProcessEnvironment env;
    // Split at the first '=' only: section 0 is the name and everything from section 1 on is the
    // value, so a value may hold further '=' signs.
    for (const QString& kv : c.env(rig))
        env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    const Outcome o = rig.runBare(c.args(rig) + QStringList{QStringLiteral("--timeout"), QStringLiteral("250")}, env);
    EXPECT_EQ(o.status, c.status) << show(o);
    // Ties the two together: success must have come through this simulator, and the case that
    // fails must not have touched it.
    EXPECT_EQ(rig.sim.connectionsAccepted() > 0, c.status == 0);
    // Shows that the timeout went from the command line into the control, not just through the
    // parser.
    EXPECT_EQ(rig.control.TimeOut().toInt(), 250);
}

// Port 1 is the wrong address in these cases. The rig resolves every name to the loopback address,
// so it is the port and not the host name that tells which setting was used. The last case has
// nothing but that wrong port and must fail, which shows that the environment's port is really
// taken.
INSTANTIATE_TEST_SUITE_P(
    Settings, Address,
    ::testing::Values(
        AddressCase{"fromTheEnvironment", [](const CtlRig&) { return words("info"); },
                    [](const CtlRig& r) {
                        return QStringList{QStringLiteral("TALVEX28_HOST=127.0.0.1"), "TALVEX28_PORT=" + simPort(r)};
                    },
                    0},
        AddressCase{"optionsBeforeTheCommandOverTheEnvironment",
                    [](const CtlRig& r) { return QStringList{"--host", "127.0.0.1", "--port", simPort(r), "info"}; },
                    [](const CtlRig&) { return QStringList{"TALVEX28_HOST=localhost.invalid", "TALVEX28_PORT=1"}; }, 0},
        AddressCase{"optionsAfterTheCommand",
                    [](const CtlRig& r) { return QStringList{"info", "--host", "127.0.0.1", "--port", simPort(r)}; },
                    [](const CtlRig&) { return QStringList{}; }, 0},
        AddressCase{"afterTheCommandOverBefore",
                    [](const CtlRig& r) { return QStringList{"--port", "1", "info", "--port", simPort(r)}; },
                    [](const CtlRig&) { return QStringList{"TALVEX28_HOST=127.0.0.1"}; }, 0},
        AddressCase{"environmentPortWithoutTheUnit", [](const CtlRig&) { return words("info"); },
                    [](const CtlRig&) { return QStringList{"TALVEX28_HOST=127.0.0.1", "TALVEX28_PORT=1"}; }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- help and version --------------------------------------------------------------------

class Help : public ::testing::TestWithParam<const char*> {};

// Four spellings of the same request must give the same kind of page. No address is passed, and
// the connection count is checked after the last of them, so none may have contacted the
// simulator.
TEST_P(Help, describesTheCommandWithoutAskingTheUnit) {
    const QString command = QString::fromUtf8(GetParam());
    CtlRig rig;
    for (const QStringList& args : {QStringList{command, "--help"}, QStringList{"--help", command},
                                    QStringList{"help", command}, QStringList{command, "-h"}}) {
        const Outcome o = rig.runBare(args);
        EXPECT_EQ(o.status, 0) << args.join(' ').toStdString() << "\n" << show(o);
        EXPECT_TRUE(o.out.startsWith(QStringLiteral("使い方: talvex28ctl [オプション] ") + command))
            << args.join(' ').toStdString() << "\n" << show(o);
        EXPECT_TRUE(o.out.contains(QStringLiteral("--timeout"))) << "the common options are listed";
        EXPECT_TRUE(o.out.contains(QStringLiteral("終了ステータス")));
        EXPECT_TRUE(o.err.isEmpty());
    }
    EXPECT_EQ(rig.sim.connectionsAccepted(), 0u);
}

// "help" is in the list as well, so "help help" and "help --help" must print a page too.
INSTANTIATE_TEST_SUITE_P(EveryCommand, Help,
                         ::testing::Values("read", "watch", "relay", "calibrate", "range", "info", "help"));

TEST(Help, programHelpListsEveryCommandThatHasItsOwn) {
    CtlRig rig;
    const Outcome o = rig.runBare(words("--help"));
    ASSERT_EQ(o.status, 0);
    // Two blanks, a lower-case word and two more blanks are the form of a line that introduces a
    // command. Continuation lines indented further do not match, as the third character must be a
    // letter.
    static const QRegularExpression commandLine(QStringLiteral("^  ([a-z]+)  "));
    QStringList listed;
    bool inCommands = false;
    for (const QString& line : o.out.split(QLatin1Char('\n'))) {
        // The heading opens the section and the next empty line closes it, so similar lines in
        // other sections of the help are not taken for commands.
        if (line == QStringLiteral("コマンド:"))
            inCommands = true;
        else if (line.isEmpty())
            inCommands = false;
        else if (const auto m = commandLine.match(line); inCommands && m.hasMatch())
            listed << m.captured(1);
    }
    // Compares order and number as well as names: a command that is added, dropped or moved has to
    // be changed here too.
    EXPECT_EQ(listed, words("read watch relay calibrate range info help"));
    for (const QString& c : listed)
        EXPECT_EQ(rig.runBare({c, QStringLiteral("--help")}).status, 0) << c.toStdString();
}

// Asks for three numbers parted by dots and for nothing else on the line, so the test holds for
// any release.
TEST(Version, isTheProgramAndItsVersion) {
    CtlRig rig;
    const Outcome o = rig.runBare(words("--version"));
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^talvex28ctl \\d+\\.\\d+\\.\\d+\\n$")).match(o.out).hasMatch())
        << o.out.toStdString();
}

// ---- calibrate --------------------------------------------------------------------------

TEST(Calibrate, startsAndReturnsAtOnceWithoutWait) {
    // fixedUnit() lets a calibration last a minute, so it is still running when the command has
    // returned.
    CtlRig rig;
    const Outcome o = rig.run(words("calibrate"));
    ASSERT_EQ(o.status, 0) << show(o);
    EXPECT_TRUE(rig.sim.calibrating());
    EXPECT_EQ(o.out, QStringLiteral("A/D校正を開始しました\n"));
    // An empty list shows that sleepUntil() was not called even once.
    EXPECT_TRUE(rig.clock.deadlinesMs.empty()) << "nothing waited";
}

TEST(Calibrate, waitSaysHowLongItTook) {
    SimOptions options = fixedUnit();
    // Longer than the first poll interval of 0.1 s and far below the bound of 5 s, so the command
    // has to poll and should still finish in good time.
    options.calibrationMs = 150;
    CtlRig rig(options);
    SystemClock clock;  // the simulator calibrates in real time
    const Outcome o = rig.run(words("calibrate --wait --max-wait 5"), clock);
    ASSERT_EQ(o.status, 0) << show(o);
    EXPECT_FALSE(rig.sim.calibrating());
    // Captures the number of seconds, printed with one decimal. The anchors make this line the
    // whole output.
    const auto m = QRegularExpression(QStringLiteral("^A/D校正が終わりました（(\\d+\\.\\d) 秒）\\n$")).match(o.out);
    ASSERT_TRUE(m.hasMatch()) << show(o);
    // At least the first poll's 0.1 s, at most the bound.
    EXPECT_GE(m.captured(1).toDouble(), 0.1);
    EXPECT_LE(m.captured(1).toDouble(), 5.0);
}

// The fake clock jumps through the 1.5 s at once, while the simulator counts its minute in real
// time, so the calibration is still going on when the command gives up. The status is busy, not
// failed, because the unit did nothing wrong.
TEST(Calibrate, waitGivesUpAfterMaxWaitAsBusy) {
    CtlRig rig;  // a calibration of a minute
    const Outcome o = rig.run(words("calibrate --wait --max-wait 1.5"));
    ASSERT_EQ(o.status, ctl::ExitBusy) << show(o);
    EXPECT_TRUE(o.err.contains(QStringLiteral("1.5 秒"))) << show(o);
    EXPECT_TRUE(rig.sim.calibrating());
    // Polls every 0.1 s up to the bound, on the grid from the start.
    ASSERT_EQ(rig.clock.deadlinesMs.size(), 15u);
    // Entry 0 is 100 ms and entry 14 is 1500 ms, the bound itself. The deadlines are exact
    // multiples, so the time a poll takes may not shift the later ones.
    for (std::size_t k = 0; k < rig.clock.deadlinesMs.size(); ++k)
        EXPECT_EQ(rig.clock.deadlinesMs[k], 100 * qint64(k + 1));
}

TEST(Calibrate, unitLostWhileWaitingIsAFailure) {
    CtlRig rig;
    rig.clock.beforeRow = [&](int poll) {
        // The third wait, so two polls have already been answered and the unit is lost in the
        // middle of the command.
        if (poll == 2) {
            // New connections are refused before the open one is dropped. In the other order the
            // control could reconnect in between, and the error would not be ConnectFailed.
            rig.sim.setRefuseConnections(true);
            rig.sim.dropConnections();
        }
    };
    const Outcome o = rig.run(words("calibrate --wait"));
    ASSERT_EQ(o.status, ctl::ExitFailed) << show(o);
    EXPECT_EQ(errorNumber(o.err.split(QLatin1Char('\n')).first()), err::ConnectFailed) << show(o);
}

// ---- watch ------------------------------------------------------------------------------

const QStringList WatchHeader = words(
    "time model firmware name ain1 ain2 ain3 ain4 ain5 ain6 ain7 ain8 di1 di2 di3 di4 relay1 relay2 relay3 relay4 "
    "status error_number error_text");

struct Row {
    qint64 timeMs = 0;  // since the epoch
    QMap<QString, QString> f;
};

// Header checked, then every row as column -> field.
std::vector<Row> watchRows(const Outcome& o) {
    // EXPECT is used throughout because an ASSERT can only stand in a function that returns void.
    // The checks record the failure, and the code then leaves or skips by itself.
    std::vector<Row> rows;
    const QList<QStringList> csv = csvRows(o.out);
    EXPECT_FALSE(csv.isEmpty());
    // Without this, first() below would be called on an empty list.
    if (csv.isEmpty())
        return rows;
    EXPECT_EQ(csv.first(), WatchHeader);
    for (qsizetype r = 1; r < csv.size(); ++r) {
        EXPECT_EQ(csv[r].size(), WatchHeader.size()) << "row " << r;
        // A row of the wrong length is reported above and left out, since the loop below would
        // index past its end. The caller then also sees a row count that is too low.
        if (csv[r].size() != WatchHeader.size())
            continue;
        Row row;
        for (qsizetype c = 0; c < WatchHeader.size(); ++c)
            row.f[WatchHeader[c]] = csv[r][c];
        // The text carries its offset from UTC, so the instant comes out the same in whatever time
        // zone the test runs.
        const QDateTime time = QDateTime::fromString(row.f[QStringLiteral("time")], Qt::ISODateWithMs);
        EXPECT_TRUE(time.isValid()) << row.f[QStringLiteral("time")].toStdString();
        row.timeMs = time.toMSecsSinceEpoch();
        rows.push_back(row);
    }
    return rows;
}

// Four rows at 0.25 s must be stamped 0, 250, 500 and 750 ms after the clock's start. With costs
// at 0 only the waits move time, so the stamps are exact and the test takes no second of real
// time.
TEST(Watch, writesTheHeaderOnceAndARowPerTick) {
    CtlRig rig;
    // Index 1 is the relay2 column checked below.
    rig.sim.setRelay(1, true);
    const Outcome o = rig.run(words("watch --interval 0.25 --count 4 --quiet"));
    ASSERT_EQ(o.status, 0) << show(o);
    EXPECT_TRUE(o.err.isEmpty());
    EXPECT_TRUE(rig.clock.caught) << "Ctrl-C ends it cleanly";
    const auto rows = watchRows(o);
    // An ASSERT, because the count is the basis for every index in the loop.
    ASSERT_EQ(rows.size(), 4u) << show(o);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& f = rows[k].f;
        EXPECT_EQ(rows[k].timeMs, FakeClock::WallStartMs + 250 * qint64(k)) << "row " << k;
        // The offset is matched as digits only, since its value depends on the time zone of the
        // machine.
        EXPECT_TRUE(f[QStringLiteral("time")].contains(QRegularExpression(QStringLiteral("T\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"))))
            << "milliseconds and the offset: " << f[QStringLiteral("time")].toStdString();
        EXPECT_EQ(f[QStringLiteral("ain1")], QStringLiteral("-250"));
        EXPECT_EQ(f[QStringLiteral("ain8")], QStringLiteral("123456"));
        EXPECT_EQ(f[QStringLiteral("di1")], QStringLiteral("1"));
        EXPECT_EQ(f[QStringLiteral("di2")], QStringLiteral("0"));
        EXPECT_EQ(f[QStringLiteral("relay2")], QStringLiteral("1"));
        EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("ok"));
        EXPECT_EQ(f[QStringLiteral("error_number")], QString());
    }
}

TEST(Watch, fractionalIntervalsKeepTheirMilliseconds) {
    CtlRig rig;
    ASSERT_EQ(rig.run(words("watch --interval 0.125 --count 3")).status, 0);
    // Row 0 goes through a wait as well, with the start itself as its deadline. 0.125 s stays 125
    // ms; rounding to tenths or hundredths would show in the second entry.
    EXPECT_EQ(rig.clock.deadlinesMs, (std::vector<qint64>{0, 125, 250}));
}

struct PaceCase {
    const char* name;
    // Copied into the clock's `costs`, so the last number applies to all further rows.
    std::vector<int> costsMs;  // what each acquisition takes
    // The expected start of each row, counted from the clock's start. Their number also becomes
    // --count.
    std::vector<qint64> stampsMs;
};

std::ostream& operator<<(std::ostream& os, const PaceCase& c) { return os << c.name; }

class Pace : public ::testing::TestWithParam<PaceCase> {};

// Ticks lie at multiples of 100 ms from the start. A row that overruns makes the next one start
// late, yet the waits keep aiming at ticks, so the lateness is not carried into the rows after it.
TEST_P(Pace, keepsToTheGridAndDoesNotMakeUpMissedTicks) {
    const PaceCase& c = GetParam();
    CtlRig rig;
    // The clock starts with one cost of 0, which would otherwise stay in front and shift the
    // case's costs by a row.
    rig.clock.costs.clear();
    for (int ms : c.costsMs)
        rig.clock.costs.push_back(Ms(ms));
    const Outcome o = rig.run(words("watch --interval 0.1 --count") << QString::number(c.stampsMs.size()));
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = watchRows(o);
    std::vector<qint64> stamps;
    for (const Row& r : rows)
        stamps.push_back(r.timeMs - FakeClock::WallStartMs);
    EXPECT_EQ(stamps, c.stampsMs);
    // Holds even where a row starts off the grid: the row stamped 150 waited for a tick that had
    // already passed, so the clock did not move.
    for (qint64 d : rig.clock.deadlinesMs)
        EXPECT_EQ(d % 100, 0) << "every wait aims at a tick of the grid: " << d;
}

// In oneSlowThenBackOnTheGrid the first row ends at 250, past the ticks 100 and 200. One row
// follows at once at 250, not two, and it ends at 260, so the next waits for 300. At a steady 150
// ms each row starts when the one before ends, giving 0, 150, 300 and 450. A row of exactly 100 ms
// ends on its next tick and loses none.
INSTANTIATE_TEST_SUITE_P(
    Watch, Pace,
    ::testing::Values(PaceCase{"instant", {0}, {0, 100, 200, 300}},
                      PaceCase{"costsDoNotAddUp", {30}, {0, 100, 200, 300, 400}},
                      PaceCase{"unevenCosts", {90, 5, 60, 99}, {0, 100, 200, 300}},
                      PaceCase{"exactlyOnePeriod", {100}, {0, 100, 200, 300}},
                      PaceCase{"longerThanThePeriodRunsBackToBack", {150}, {0, 150, 300, 450}},
                      PaceCase{"muchLongerDoesNotPileUp", {250}, {0, 250, 500, 750}},
                      PaceCase{"oneSlowThenBackOnTheGrid", {250, 10}, {0, 250, 300, 400, 500}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    Setup inject;  // before row 2
    // Null where the fault is set with times = 1 and needs no lifting.
    Setup clear;   // before row 3
    qint32 error;  // 0: a busy row
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class WatchFault : public ::testing::TestWithParam<FaultCase> {};

// Rows 0 and 1 are good, row 2 meets the fault, row 3 may fall into the outage that follows, and
// row 4 must be good again. The watch itself has to end with status 0, as an error in a row is
// part of its data.
TEST_P(WatchFault, writesTheErrorRowAndGoesOn) {
    const FaultCase& c = GetParam();
    CtlRig rig;
    // Noted just before row 3 is read. Whether an outage follows depends on the kind of fault, so
    // the test asks the control instead of listing it in each case.
    bool retrying = false;
    rig.clock.beforeRow = [&](int row) {
        if (row == 2)
            c.inject(rig.sim);
        if (row == 3 && c.clear)
            c.clear(rig.sim);
        // A fault that cost a timeout or the link starts an outage: the
        // row after it fails fast while the probe looks for the unit; the
        // rows after the probe found it show the unit again.
        if (row == 3)
            retrying = rig.control.probing();
        if (row == 4) {
            // Waits in real time while the fake clock stands still, so however long the probe
            // takes, row 4 keeps its stamp of 4000 ms.
            EXPECT_TRUE(rig.waitForProbe()) << "the probe never found the unit again";
        }
    };
    const Outcome o = rig.run(words("watch --interval 1 --count 5"));
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = watchRows(o);
    ASSERT_EQ(rows.size(), 5u) << show(o);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& f = rows[k].f;
        // No row is missing or late in the output, since neither a timeout nor an outage moves the
        // fake clock.
        EXPECT_EQ(rows[k].timeMs, FakeClock::WallStartMs + 1000 * qint64(k)) << "row " << k;
        if (k == 3 && retrying) {
            EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("error"));
            EXPECT_EQ(f[QStringLiteral("error_number")].toInt(), err::Retrying) << f[QStringLiteral("error_text")].toStdString();
            EXPECT_EQ(f[QStringLiteral("ain2")], QString());
            continue;
        }
        // Every row but the faulty one must be good here; row 3 gets this far only when no probe
        // was running.
        if (k != 2) {
            EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("ok")) << "row " << k << "\n" << show(o);
            EXPECT_EQ(f[QStringLiteral("ain2")], QStringLiteral("40000")) << "row " << k;
            continue;
        }
        // A busy row has no error number, and only its analog values are empty.
        if (c.error == 0) {
            EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("busy"));
            EXPECT_EQ(f[QStringLiteral("error_number")], QString());
            EXPECT_EQ(f[QStringLiteral("ain2")], QString());
            EXPECT_EQ(f[QStringLiteral("di1")], QStringLiteral("1")) << "contacts and relays are still read";
            continue;
        }
        EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("error"));
        EXPECT_EQ(f[QStringLiteral("error_number")].toInt(), c.error) << f[QStringLiteral("error_text")].toStdString();
        // An error row has no values in any column, unlike a busy row, which keeps its contacts
        // and relays.
        for (const QString& column : ctl::valueColumns())
            EXPECT_EQ(f[column], QString()) << column.toStdString() << ": values are empty, not stale";
    }
}

// unitSwitchedOff has to refuse and drop: dropping alone would let the control connect again, and
// refusing alone would leave the open link working. Its clear only accepts connections again, and
// the control finds the unit by itself. The others fail one answer in their own way, each with its
// own error number, and analogNotValid is the one that gives a busy row.
INSTANTIATE_TEST_SUITE_P(
    Watch, WatchFault,
    ::testing::Values(
        FaultCase{"unitSwitchedOff",
                  [](UnitSimulator& s) {
                      s.setRefuseConnections(true);
                      s.dropConnections();
                  },
                  [](UnitSimulator& s) { s.setRefuseConnections(false); }, err::ConnectFailed},
        FaultCase{"silentUnit", [](UnitSimulator& s) { s.setFault({.kind = Kind::NoAnswer, .times = 1}); }, nullptr,
                  err::Timeout},
        FaultCase{"linkDroppedMidAnswer",
                  [](UnitSimulator& s) { s.setFault({.kind = Kind::DropMidAnswer, .times = 1}); }, nullptr,
                  err::LinkLost},
        FaultCase{"malformedAnswer", [](UnitSimulator& s) { s.setFault({.kind = Kind::Malformed, .times = 1}); },
                  nullptr, err::BadResponse},
        FaultCase{"unitException",
                  [](UnitSimulator& s) { s.setFault({.kind = Kind::Exception, .times = 1, .exceptionCode = 4}); },
                  nullptr, err::UnitException},
        FaultCase{"analogNotValid", [](UnitSimulator& s) { s.setAnalogValid(false); },
                  [](UnitSimulator& s) { s.setAnalogValid(true); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit that stops answering costs one row its timeout; the rows while the
// probe looks for it fail at once with Retrying, and the rows after it found
// the unit show its values again.
TEST(Watch, rowsDuringAnOutageFailFastUntilTheUnitAnswers) {
    CtlRig rig;
    rig.clock.beforeRow = [&](int row) {
        // Set without `times` and lifted by clearFault() below, so rows 1 to 3 all run while the
        // unit is silent.
        if (row == 1)
            rig.sim.setFault({.kind = Kind::NoAnswer});
        if (row == 4) {
            // Must come before the wait, because the probe cannot find a unit that still gives no
            // answer.
            rig.sim.clearFault();
            EXPECT_TRUE(rig.waitForProbe()) << "the probe never found the unit again";
        }
    };
    const Outcome o = rig.run(words("watch --interval 1 --count 6"));
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = watchRows(o);
    ASSERT_EQ(rows.size(), 6u) << show(o);
    // Row 1 sits out the timeout; rows 2 and 3 fail at once while the probe runs; row 4 comes
    // after the probe has found the unit.
    const std::vector<qint32> errors = {0, err::Timeout, err::Retrying, err::Retrying, 0, 0};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& f = rows[k].f;
        // An empty error_number converts to 0, so the good rows match the zeros in the list. The
        // ain2 check below makes sure that such a row really holds values.
        EXPECT_EQ(f[QStringLiteral("error_number")].toInt(), errors[k]) << "row " << k << "\n" << show(o);
        EXPECT_EQ(f[QStringLiteral("ain2")], errors[k] == 0 ? QStringLiteral("40000") : QString()) << "row " << k;
    }
}

// The unit's error texts name the host, which may hold a comma and quotes:
// the text stays one field of its row, and the next row is whole too.
TEST(Watch, anErrorTextWithACommaAndAQuoteStaysOneField) {
    CtlRig rig;
    rig.sim.setRefuseConnections(true);
    rig.clock.beforeRow = [&](int row) {
        // Row 0 is read while connections are refused, and row 1 after they are accepted again, so
        // one error row and one good row follow each other.
        if (row == 1)
            rig.sim.setRefuseConnections(false);
    };
    const QString host = QStringLiteral("unit,\"7\"");
    // This --host comes after the one from target() and replaces it, while the port stays the
    // simulator's. The rig's resolver sends any name to the loopback address, so row 1 does reach
    // the simulator.
    const Outcome o = rig.run(QStringList{"watch", "--host", host, "--interval", "1", "--count", "2"});
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = watchRows(o);
    ASSERT_EQ(rows.size(), 2u) << show(o);
    const QString text = QStringLiteral("ユニットに接続できません（unit,\"7\":%1）").arg(rig.sim.port());
    EXPECT_EQ(rows[0].f[QStringLiteral("error_number")].toInt(), err::ConnectFailed) << show(o);
    EXPECT_EQ(rows[0].f[QStringLiteral("error_text")], text) << show(o);
    EXPECT_EQ(rows[1].f[QStringLiteral("status")], QStringLiteral("ok")) << show(o);
    EXPECT_EQ(rows[1].f[QStringLiteral("ain2")], QStringLiteral("40000"));
    const QStringList lines = o.out.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    // lines[1] is the first row after the header, and error_text is its last column, so the quoted
    // field ends the line. Each quote in the host is doubled, and the comma is left as it is.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(",\"ユニットに接続できません（unit,\"\"7\"\":%1）\"").arg(rig.sim.port())))
        << "quoted as RFC 4180 says: " << lines[1].toStdString();
}

// There is no --count, so only the stop can end the watch. It is requested at the wait before row
// 3, which leaves rows 0, 1 and 2. Being stopped is a normal end with status 0.
TEST(Watch, aStopEndsItWithTheRowsSoFarComplete) {
    CtlRig rig;
    rig.clock.stopBeforeRow = 3;
    const Outcome o = rig.run(words("watch --interval 0.5"));
    ASSERT_EQ(o.status, 0) << show(o);
    EXPECT_TRUE(o.out.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(watchRows(o).size(), 3u) << show(o);
}

// The unit is missing from the start, so each row tries to connect and fails with ConnectFailed,
// not with Retrying as in an outage. The watch neither gives up early nor ends with a failure
// status.
TEST(Watch, withoutAUnitEveryRowSaysSoAndItStillEnds) {
    CtlRig rig;
    rig.sim.setRefuseConnections(true);
    const Outcome o = rig.run(words("watch --interval 0.1 --count 3"));
    ASSERT_EQ(o.status, 0) << show(o);
    const auto rows = watchRows(o);
    ASSERT_EQ(rows.size(), 3u);
    for (const Row& r : rows)
        EXPECT_EQ(r.f[QStringLiteral("error_number")].toInt(), err::ConnectFailed);
}

// ---- a failure no command handles ------------------------------------------------------

// Raised by the clock during a watch, it ends the tool with one error line
// and status 1; the rows before it are complete.
struct UnhandledCase {
    const char* name;
    // Throws from within the clock's hook, so the exception comes out of sleepUntil() in the
    // middle of the watch loop.
    std::function<void()> raise;
    // The whole of stderr apart from its line break, so any second line fails the case.
    QString line;
};

std::ostream& operator<<(std::ostream& os, const UnhandledCase& c) { return os << c.name; }

class Unhandled : public ::testing::TestWithParam<UnhandledCase> {};

// Thrown before row 2, so rows 0 and 1 have been written and must be whole. Unlike an error from
// reading the unit, which becomes a row, this one ends the watch before its count is reached.
TEST_P(Unhandled, endsWithOneErrorLineAndStatusOne) {
    const UnhandledCase& c = GetParam();
    CtlRig rig;
    rig.clock.beforeRow = [&](int row) {
        if (row == 2)
            c.raise();
    };
    const Outcome o = rig.run(words("watch --interval 1 --count 5"));
    EXPECT_EQ(o.status, ctl::ExitFailed) << show(o);
    EXPECT_EQ(o.err, c.line + QLatin1Char('\n')) << show(o);
    EXPECT_EQ(watchRows(o).size(), 2u) << show(o);
    EXPECT_TRUE(o.out.endsWith(QLatin1Char('\n')));
}

// A UnitError keeps its own text and number even when no command handles it. Other exceptions
// share one number and have their what() put into a common sentence, with the escape character
// replaced by U+FFFD. The noMemory line relies on what() being "std::bad_alloc", as the GNU and
// LLVM libraries word it; the C++ standard does not prescribe that text.
INSTANTIATE_TEST_SUITE_P(
    Ctl, Unhandled,
    ::testing::Values(
        UnhandledCase{"noMemory", [] { throw std::bad_alloc(); },
                      QStringLiteral("エラー：'予期しないエラーが発生しました（std::bad_alloc）' (-2147418113)")},
        UnhandledCase{"programFault", [] { throw std::logic_error("clock \x1b]0;x"); },
                      QStringLiteral("エラー：'予期しないエラーが発生しました（clock \uFFFD]0;x）' (-2147418113)")},
        UnhandledCase{"unitErrorOutsideACommand",
                      [] { throw UnitError(err::LinkLost, QStringLiteral("ユニットとの接続が切れました")); },
                      QStringLiteral("エラー：'ユニットとの接続が切れました' (-2147221501)")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the text helpers ----------------------------------------------------------------

struct CsvCase {
    const char* name;
    const char* text;
    // The exact bytes expected, including the surrounding quotes where the text needs them.
    const char* field;
};

std::ostream& operator<<(std::ostream& os, const CsvCase& c) { return os << c.name; }

class CsvField : public ::testing::TestWithParam<CsvCase> {};

// Checks the written form first and then reads it back. The second field x shows where the first
// one ends: if the quoting were wrong, x would be swallowed or the text would be split.
TEST_P(CsvField, quotesOnlyWhatNeedsIt) {
    const CsvCase& c = GetParam();
    EXPECT_EQ(ctl::csvField(QString::fromUtf8(c.text)).toStdString(), c.field);
    // And any CSV reader gets the text back.
    EXPECT_EQ(csvRows(ctl::csvField(QString::fromUtf8(c.text)) + QStringLiteral(",x\n")),
              (QList<QStringList>{{QString::fromUtf8(c.text), QStringLiteral("x")}}));
}

// A comma, a quote, CR and LF each call for quotes around the field, and inside it only the quotes
// change: say "hi" becomes "say ""hi""". Single quotes and full-width brackets need nothing, so an
// error line without a comma stays as it is.
INSTANTIATE_TEST_SUITE_P(Text, CsvField,
                         ::testing::Values(CsvCase{"plain", "TALVEX28", "TALVEX28"},
                                           CsvCase{"japanese", "エラー：'ユニットが応答しません（127.0.0.1:1）' (-2147221502)",
                                                   "エラー：'ユニットが応答しません（127.0.0.1:1）' (-2147221502)"},
                                           CsvCase{"comma", "a,b", "\"a,b\""},
                                           CsvCase{"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
                                           CsvCase{"lineBreak", "a\nb", "\"a\nb\""},
                                           CsvCase{"carriageReturn", "ab\rcd", "\"ab\rcd\""},
                                           CsvCase{"crLf", "ab\r\ncd", "\"ab\r\ncd\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows of `csv` as Python's csv module reads them, a reader that ends a
// row at CR, LF or CRLF outside quotes, as a spreadsheet's import does.
QList<QStringList> pythonCsvRows(const QString& csv) {
    QProcess python;
    // newline='' stops Python from turning CR and CRLF into LF before the csv module sees them,
    // which would hide the very thing under test. json.dump writes plain ASCII by default, so the
    // encoding of Python's stdout does not matter.
    python.start(QStringLiteral(TALVEX_PYTHON3),
                 {QStringLiteral("-c"), QStringLiteral("import csv, io, json, sys\n"
                                                       "rows = csv.reader(io.TextIOWrapper(sys.stdin.buffer, "
                                                       "encoding='utf-8', newline=''))\n"
                                                       "json.dump(list(rows), sys.stdout)\n")});
    python.write(csv.toUtf8());
    // Gives the script the end of its input. Without it csv.reader would go on waiting for more
    // rows and the process would not finish.
    python.closeWriteChannel();
    // Two minutes only bound a hang. If Python fails, the list returned is empty and the caller's
    // comparison fails as well.
    EXPECT_TRUE(python.waitForFinished(120000)) << python.errorString().toStdString();
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QList<QStringList> rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
        QStringList fields;
        for (const QJsonValue& f : row.toArray())
            fields << f.toString();
        rows << fields;
    }
    return rows;
}

// csvRows() ends a row at LF only and takes a bare CR as text, so it would not notice a CR left
// without quotes. Python's reader would break the row there, and the comparison would show it. The
// rows have CR inside, at the end and at the start of a field.
TEST(CsvField, eachTextIsOneRecordForAReaderThatEndsRowsAtCarriageReturns) {
    const QList<QStringList> written = {
        {QStringLiteral("ab\rcd"), QStringLiteral("x")},
        {QStringLiteral("ab\r\ncd"), QStringLiteral("x")},
        {QStringLiteral("at the end\r"), QStringLiteral("\rat the start")},
        {QStringLiteral("a\nb"), QStringLiteral("say \"hi\", twice\r")},
        {QStringLiteral("plain"), QStringLiteral("x")},
    };
    QString csv;
    // csvLine() gives the line without its break, which is added here.
    for (const QStringList& row : written)
        csv += ctl::csvLine(row) + QLatin1Char('\n');
    EXPECT_EQ(pythonCsvRows(csv), written) << csv.toStdString();
}

struct StampCase {
    const char* name;
    // A POSIX zone text, in which the sign counts westwards: JST-9 is nine hours ahead of UTC. The
    // text carries its own rules, so the result does not depend on the zone files of the machine.
    const char* tz;
    qint64 ms;  // since the epoch
    const char* text;
};

std::ostream& operator<<(std::ostream& os, const StampCase& c) { return os << c.name; }

class IsoTimestamp : public ::testing::TestWithParam<StampCase> {
protected:
    void SetUp() override {
        // Copied into a string, because the pointer from getenv() may no longer be valid once the
        // test calls setenv(). The optional stays empty when TZ was not set, which is different
        // from being set to an empty text.
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
    }
    // Runs after a failed check too, so the zone of one case does not leak into the next or into
    // other tests of the process.
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library takes up the changed TZ only with this call.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Compares the exact text and then parses it back. The second check would catch an offset that
// does not belong to the local time beside it.
TEST_P(IsoTimestamp, isLocalTimeWithMillisecondsAndTheOffset) {
    const StampCase& c = GetParam();
    setenv("TZ", c.tz, 1);
    tzset();
    const QString text = ctl::isoTimestamp(std::chrono::system_clock::time_point(Ms(c.ms)));
    EXPECT_EQ(text.toStdString(), c.text);
    // Any ISO 8601 reader gets the same instant back.
    EXPECT_EQ(QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch(), c.ms);
}

INSTANTIATE_TEST_SUITE_P(
    Text, IsoTimestamp,
    ::testing::Values(StampCase{"utc", "UTC0", 1'798'761'600'000, "2027-01-01T00:00:00.000+00:00"},
                      StampCase{"japan", "JST-9", 1'798'761'600'007, "2027-01-01T09:00:00.007+09:00"},
                      StampCase{"behindUtc", "EST5EDT,M3.2.0,M11.1.0", 1'798'761'600'999,
                                "2026-12-31T19:00:00.999-05:00"},
                      StampCase{"summerTime", "EST5EDT,M3.2.0,M11.1.0", 1'815'000'000'123,
                                "2027-07-07T18:40:00.123-04:00"},
                      StampCase{"halfHourOffset", "IST-5:30", 1'798'761'600'500, "2027-01-01T05:30:00.500+05:30"},
                      StampCase{"quarterHourOffset", "NPT-5:45", 1'798'761'599'999,
                                "2027-01-01T05:44:59.999+05:45"},
                      StampCase{"leapDay", "UTC0", 1'835'481'599'999, "2028-02-29T23:59:59.999+00:00"},
                      StampCase{"centuryNotLeap", "UTC0", 4'107'542'400'000, "2100-03-01T00:00:00.000+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampFormatter, followsTheZoneAcrossAChangeOfOffset) {
    const char* saved = std::getenv("TZ");
    // Taken as a copy before TZ is changed. This test has no fixture, so it saves the zone here
    // and puts it back at its end.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    // A single formatter writes all five stamps, so an offset it kept from before the change would
    // show in the third one.
    ctl::TimestampFormatter format;
    // 2027-03-14 07:00Z: clocks go from 02:00 EST to 03:00 EDT.
    const qint64 change = 1'805'007'600'000;
    QStringList got;
    // One minute and 100 ms before the change, the change itself, 100 ms after it and one hour
    // after it. Local time goes from 01:59:59.900-05:00 to 03:00:00.000-04:00; no stamp may fall
    // between 02:00 and 03:00. The checks are EXPECTs, so the lines that restore TZ are reached
    // even when one fails.
    for (qint64 ms : {change - 60'000, change - 100, change, change + 100, change + 3'600'000})
        got << format(std::chrono::system_clock::time_point(Ms(ms)));
    EXPECT_EQ(got, (QStringList{"2027-03-14T01:59:00.000-05:00", "2027-03-14T01:59:59.900-05:00",
                                "2027-03-14T03:00:00.000-04:00", "2027-03-14T03:00:00.100-04:00",
                                "2027-03-14T04:00:00.000-04:00"}));
    if (restore)
        setenv("TZ", restore->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct WidthCase {
    const char* name;
    const char* text;
    // Columns taken on a terminal, not characters or bytes.
    int width;
};

std::ostream& operator<<(std::ostream& os, const WidthCase& c) { return os << c.name; }

class DisplayWidth : public ::testing::TestWithParam<WidthCase> {};

// The length of the string would not do for lining up a table: リレー出力 has 5 characters and takes 10
// columns, while Ch.1 has 4 and takes 4.
TEST_P(DisplayWidth, countsFullWidthAsTwo) {
    EXPECT_EQ(ctl::displayWidth(QString::fromUtf8(GetParam().text)), GetParam().width);
}

// fullWidthDigits mixes both kinds: four wide characters and two narrow ones give 4 × 2 + 2 = 10.
// The micro sign and half-width kana count as one each although they are not ASCII, so testing for
// ASCII would not give these widths.
INSTANTIATE_TEST_SUITE_P(Text, DisplayWidth,
                         ::testing::Values(WidthCase{"ascii", "Ch.1", 4}, WidthCase{"kana", "リレー出力", 10},
                                           WidthCase{"fullWidthDigits", "１５．０Hz", 10},
                                           WidthCase{"microSign", "(µV)", 4}, WidthCase{"halfWidthKana", "ｷｬﾝｾﾙ", 5},
                                           WidthCase{"kanji", "計測しない", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
