// What talvex28ctl writes for scripts, in-process against the simulator on
// 127.0.0.1: the records of failed commands, the one record of read and
// watch, NDJSON rows, watch's summary, and a unit's hostile texts in CSV,
// JSON and the human output.

#include "core/ShownText.h"
#include "core/UnitError.h"
#include "ctl/Errors.h"
#include "ctl/Writers.h"
#include "sim/CommandLine.h"
#include "tests/ctl/CtlRig.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using namespace talvex;
using namespace talvex::ctltest;
using Kind = SimFault::Kind;
using Ms = std::chrono::milliseconds;

namespace {

// The checks are EXPECTs because gtest's fatal assertions need a function that returns void. A
// line that does not parse gives an empty object, so the caller's lookups fail instead of
// crashing. The parser refuses text after the first object, so two records on one line fail here
// too.
QJsonObject jsonObject(const QString& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << line.toStdString();
    EXPECT_TRUE(doc.isObject()) << line.toStdString();
    return doc.object();
}

// CSV rows as column -> field, the header checked against every row's width.
QList<QMap<QString, QString>> csvRecords(const QString& text) {
    const QList<QStringList> rows = csvRows(text);
    QList<QMap<QString, QString>> records;
    // No rows means not even a header, and rows.first() must not be called on an empty list. The
    // empty result then fails the callers' size checks as well.
    if (rows.isEmpty()) {
        ADD_FAILURE() << "no CSV at all";
        return records;
    }
    for (qsizetype r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].size(), rows.first().size()) << "row " << r;
        QMap<QString, QString> record;
        // A row of the wrong width is already reported above; stopping at the shorter of the two
        // keeps the index inside both lists. With 5 columns and 3 fields the record holds the
        // first 3 columns.
        for (qsizetype c = 0; c < std::min(rows[r].size(), rows.first().size()); ++c)
            record[rows.first()[c]] = rows[r][c];
        records << record;
    }
    return records;
}

using Setup = std::function<void(UnitSimulator&)>;

void refuse(UnitSimulator& s) { s.setRefuseConnections(true); }
void silent(UnitSimulator& s) { s.setFault({.kind = Kind::NoAnswer}); }
void busy(UnitSimulator& s) { s.setFault({.kind = Kind::Busy}); }

// ---- a failed command still writes its record --------------------------------------

struct FailedCase {
    const char* name;
    const char* command;  // without the format
    Setup setup;
    int status;
    const char* state;  // the record's status
    qint32 error;
    std::vector<const char*> values;  // null in JSON, empty in CSV
};

std::ostream& operator<<(std::ostream& os, const FailedCase& c) { return os << c.name; }

// The ends of each channel group stand for the channels between them. The list must be defined
// above FailedCases, which copies it during static initialisation, and that runs from top to
// bottom within one source file.
const std::vector<const char*> ReadValues = {"model", "firmware", "name", "ain1", "ain8", "di1", "di4", "relay1",
                                             "relay4"};

const FailedCase FailedCases[] = {
    {"readRefused", "read", refuse, 1, "error", err::ConnectFailed, ReadValues},
    {"readSilent", "read", silent, 1, "error", err::Timeout, ReadValues},
    {"readBusy", "read", busy, 3, "busy", err::UnitException, ReadValues},
    {"relayRefused", "relay 1 on", refuse, 1, "error", err::ConnectFailed, {"relay1", "relay2", "relay3", "relay4"}},
    {"relayBusy", "relay 1 on", busy, 3, "busy", err::UnitException, {"relay1", "relay4"}},
    {"rangeRefused", "range", refuse, 1, "error", err::ConnectFailed, {"code", "range", "rate"}},
    {"rangeSetSilent", "range 1 off", silent, 1, "error", err::Timeout, {"code", "range", "rate"}},
    {"infoRefused", "info", refuse, 1, "error", err::ConnectFailed,
     {"model", "firmware", "serial", "hardware", "mac", "name"}},
    {"infoBusy", "info", busy, 3, "busy", err::UnitException, {"model", "name"}},
};

class FailedRecord : public ::testing::TestWithParam<std::tuple<FailedCase, const char*>> {};

// Range writes a record per channel (CSV) or the array "channels" (JSON):
// each channel's values are checked there.
TEST_P(FailedRecord, saysWhyWithItsValuesLeftOut) {
    const auto& [c, format] = GetParam();
    CtlRig rig;
    c.setup(rig.sim);
    const Outcome o = rig.run(words(c.command) << QString::fromUtf8(format));
    ASSERT_EQ(o.status, c.status) << show(o);
    // The first line of stderr names the cause; lines after it can be consequences, such as a
    // fail-fast retry error.
    EXPECT_EQ(errorNumber(o.err.split(QLatin1Char('\n')).first()), c.error) << show(o);
    const bool isRange = QByteArray(c.command).startsWith("range");
    if (QByteArray(format) == "--json") {
        ASSERT_EQ(o.out.count(QLatin1Char('\n')), 1) << "one line:\n" << show(o);
        const QJsonObject record = jsonObject(o.out);
        EXPECT_EQ(record.value(QStringLiteral("status")).toString().toStdString(), c.state);
        EXPECT_EQ(record.value(QStringLiteral("error_number")).toInteger(), c.error);
        EXPECT_FALSE(record.value(QStringLiteral("error_text")).toString().isEmpty());
        QList<QJsonObject> holders{record};
        if (isRange) {
            holders.clear();
            for (const QJsonValue& ch : record.value(QStringLiteral("channels")).toArray())
                holders << ch.toObject();
            // Without this count an absent or empty array would let the loop below pass with
            // nothing checked.
            ASSERT_EQ(holders.size(), 8);
        }
        for (const QJsonObject& h : holders)
            for (const char* key : c.values) {
                ASSERT_TRUE(h.contains(QString::fromUtf8(key))) << key;
                EXPECT_TRUE(h.value(QString::fromUtf8(key)).isNull()) << key << "\n" << show(o);
            }
        return;
    }
    const auto records = csvRecords(o.out);
    ASSERT_EQ(records.size(), isRange ? 8 : 1) << show(o);
    for (const auto& r : records) {
        EXPECT_EQ(r.value(QStringLiteral("status")).toStdString(), c.state);
        EXPECT_EQ(r.value(QStringLiteral("error_number")).toInt(), c.error);
        EXPECT_FALSE(r.value(QStringLiteral("error_text")).isEmpty());
        for (const char* key : c.values) {
            // QMap::value() gives an empty string for a column that is not there, so without this
            // check a dropped column would pass for an empty field.
            ASSERT_TRUE(r.contains(QString::fromUtf8(key))) << key;
            EXPECT_EQ(r.value(QString::fromUtf8(key)), QString()) << key << "\n" << show(o);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommandsAndFormats, FailedRecord,
                         ::testing::Combine(::testing::ValuesIn(FailedCases), ::testing::Values("--json", "--csv")),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here, so the
                             // format's dashes stay out: "readRefused" with "--csv" becomes
                             // "readRefusedCsv".
                             return std::string(std::get<0>(info.param).name) +
                                    (QByteArray(std::get<1>(info.param)) == "--json" ? "Json" : "Csv");
                         });

// The simulator counts relays from 0 and the columns from 1, so setRelay(1, true) shows as relay2.
// The fault hits function 5 alone, the write of a coil, so the read-back still works and the
// record carries real states beside the error. Relay 1 stays 0 because its command was refused,
// and exception 2 is a plain failure, not busy.
TEST(FailedRecord, relayReadBackAfterAFailedCommandStillShowsTheRelays) {
    CtlRig rig;
    rig.sim.setRelay(1, true);
    rig.sim.setFault({.kind = Kind::Exception, .functionCode = 5, .exceptionCode = 2});
    const Outcome o = rig.run(words("relay 1 on --csv"));
    ASSERT_EQ(o.status, ctl::ExitFailed) << show(o);
    const auto records = csvRecords(o.out);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value(QStringLiteral("relay1")), QStringLiteral("0"));
    EXPECT_EQ(records[0].value(QStringLiteral("relay2")), QStringLiteral("1"));
    EXPECT_EQ(records[0].value(QStringLiteral("status")), QStringLiteral("error"));
    EXPECT_EQ(records[0].value(QStringLiteral("error_number")).toInt(), err::UnitException);
}

// ---- one record for read and watch --------------------------------------------------------

TEST(SharedRecord, readAndWatchWriteTheSameColumnsAndKeys) {
    // The four runs share one rig and so ask the same simulated unit. Watch writes CSV without a
    // format option, which is why its first run names none.
    CtlRig rig;
    const Outcome readCsv = rig.run(words("read --csv"));
    const Outcome watchCsv = rig.run(words("watch --interval 1 --count 2 --quiet"));
    const Outcome readJson = rig.run(words("read --json"));
    const Outcome watchJson = rig.run(words("watch --interval 1 --count 2 --json --quiet"));
    ASSERT_EQ(readCsv.status, 0) << show(readCsv);
    ASSERT_EQ(watchCsv.status, 0) << show(watchCsv);
    const QList<QStringList> readRows = csvRows(readCsv.out), watchRows = csvRows(watchCsv.out);
    ASSERT_EQ(readRows.size(), 2);
    ASSERT_EQ(watchRows.size(), 3);
    EXPECT_EQ(readRows.first(), watchRows.first());
    EXPECT_EQ(readRows.first().first(), QStringLiteral("time"));
    // Stacked, the read's row is one more row of the log.
    const auto stacked = csvRecords(watchCsv.out + ctl::csvLine(readRows[1]) + QLatin1Char('\n'));
    ASSERT_EQ(stacked.size(), 3);
    for (const auto& r : stacked) {
        EXPECT_EQ(r.value(QStringLiteral("ain1")), QStringLiteral("-250"));
        EXPECT_EQ(r.value(QStringLiteral("name")), QStringLiteral("第二工場ユニット"));
        EXPECT_EQ(r.value(QStringLiteral("status")), QStringLiteral("ok"));
        EXPECT_TRUE(QDateTime::fromString(r.value(QStringLiteral("time")), Qt::ISODateWithMs).isValid());
    }
    const QStringList watchLines = watchJson.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(watchLines.size(), 2) << show(watchJson);
    // QJsonObject gives its keys sorted, so this compares which keys there are, not their order in
    // the line. The order of the CSV columns is compared above.
    EXPECT_EQ(jsonObject(readJson.out).keys(), jsonObject(watchLines.first()).keys());
    EXPECT_EQ(jsonObject(readJson.out).keys().size(), readRows.first().size());
}

// The fake clock starts at WallStartMs, and the record must carry that very instant. Comparing
// epoch milliseconds keeps the zone the text is written in out of the comparison.
TEST(SharedRecord, readsTimeIsTheWallTimeOfItsAcquisition) {
    CtlRig rig;
    const QJsonObject r = jsonObject(rig.run(words("read --json")).out);
    const QDateTime time = QDateTime::fromString(r.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    EXPECT_EQ(time.toMSecsSinceEpoch(), FakeClock::WallStartMs);
}

TEST(Ndjson, watchJsonWritesOneObjectPerLineAndGoesOnAfterAFailure) {
    CtlRig rig;
    // Runs before each row, counted from 0. Row 1 must fail, so new connects are refused and
    // connections already made are dropped, since one of them could still carry the read. Row 2
    // succeeds without a wait for the probe: a refused connect does not hold back the next try.
    rig.clock.beforeRow = [&](int row) {
        if (row == 1)
            rig.sim.setRefuseConnections(true), rig.sim.dropConnections();
        if (row == 2)
            rig.sim.setRefuseConnections(false);
    };
    const Outcome o = rig.run(words("watch --interval 0.5 --count 3 --json --quiet"));
    ASSERT_EQ(o.status, 0) << show(o);
    EXPECT_TRUE(o.out.endsWith(QLatin1Char('\n')));
    const QStringList lines = o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << show(o);
    const QStringList states = {"ok", "error", "ok"};
    for (int k = 0; k < 3; ++k) {
        const QJsonObject r = jsonObject(lines[k]);
        EXPECT_EQ(r.value(QStringLiteral("status")).toString(), states[k]) << "row " << k;
        // Rows keep to the schedule even when one fails: 0, 500 and 1000 ms after the start for k
        // = 0, 1 and 2.
        EXPECT_EQ(QDateTime::fromString(r.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                      .toMSecsSinceEpoch(),
                  FakeClock::WallStartMs + 500 * k);
        EXPECT_EQ(r.value(QStringLiteral("ain2")).isNull(), k == 1) << "row " << k;
        if (k != 1) {
            EXPECT_EQ(r.value(QStringLiteral("ain2")).toInteger(), 40000);
        }
    }
}

// ---- --bom ---------------------------------------------------------------------------------------

class Bom : public ::testing::TestWithParam<const char*> {};

TEST_P(Bom, comesFirstAndOnceBeforeTheCsv) {
    CtlRig rig;
    const Outcome o = rig.run(words(GetParam()) << QStringLiteral("--bom"));
    ASSERT_EQ(o.status, 0) << show(o);
    ASSERT_TRUE(o.out.startsWith(ctl::ByteOrderMark)) << show(o);
    // Counted over the whole output: in the watch case two rows follow the header, and neither may
    // bring a second mark.
    EXPECT_EQ(o.out.count(ctl::ByteOrderMark), 1);
    // The mark is one UTF-16 unit, so mid(1) cuts it off. Left in, it would become part of the
    // first column's name.
    EXPECT_FALSE(csvRecords(o.out.mid(1)).isEmpty());
    // And as bytes: EF BB BF, as spreadsheet programs look for it.
    EXPECT_TRUE(o.out.toUtf8().startsWith("\xEF\xBB\xBF"));
}

INSTANTIATE_TEST_SUITE_P(Commands, Bom,
                         ::testing::Values("read --csv", "info --csv", "relay 2 on --csv", "range --csv",
                                           "watch --interval 1 --count 2 --quiet"));

// ---- watch's summary ---------------------------------------------------------------------------

struct SummaryCase {
    const char* name;
    int count;
    // What the acquisitions cost on the fake clock. The list may be shorter than the rows: the
    // single 7 of outUntilTheEnd holds for its last row too.
    std::vector<int> costsMs;
    std::function<void(CtlRig&, int row)> beforeRow;
    const char* summary;
};

std::ostream& operator<<(std::ostream& os, const SummaryCase& c) { return os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, countsTheRowsAndTheOutages) {
    const SummaryCase& c = GetParam();
    CtlRig rig;
    rig.clock.costs.clear();
    for (int ms : c.costsMs)
        rig.clock.costs.push_back(Ms(ms));
    // The wrapper adds the rig to the hook's arguments and tests for null, since calling an empty
    // std::function throws. It holds rig and c by reference; both outlive the run.
    rig.clock.beforeRow = [&](int row) {
        if (c.beforeRow)
            c.beforeRow(rig, row);
    };
    const Outcome o = rig.run(words("watch --interval 1 --count") << QString::number(c.count));
    ASSERT_EQ(o.status, 0) << show(o);
    // The whole of stderr is compared, so failed rows must not write error lines of their own
    // there: they show in the records and the counts.
    EXPECT_EQ(o.err.toStdString(), std::string(c.summary) + "\n");
    EXPECT_EQ(csvRows(o.out).size(), c.count + 1) << "the summary is not on stdout";
}

// The figures, worked out: in outUntilTheEnd the rows start at 0, 1 and 2 s and the last takes 7
// ms, so the outage lasts 2.007 s. In anOutageInTheMiddle it runs from 1 s to 4 s, and 3 of 6 rows
// are 50.0 %. In busyRowsAreNoOutage rows 1 and 3 have no valid analog values and count as busy,
// with 0.000 s of outage.
INSTANTIATE_TEST_SUITE_P(
    Watch, Summary,
    ::testing::Values(
        SummaryCase{"allGood", 3, {5, 12, 7}, nullptr,
                    "watch: 3 行、正常 3 行、使用中 0 行、エラー 0 行（0.0 %）、最長の読み取り 0.012 秒、不通の時間 0.000 秒"},
        // Rows 1-3 fail (a timeout, then Retrying while the probe looks);
        // the outage runs from row 1's start to row 4's.
        SummaryCase{"anOutageInTheMiddle", 6, {5, 20, 5},
                    [](CtlRig& r, int row) {
                        if (row == 1)
                            r.sim.setFault({.kind = Kind::NoAnswer});
                        if (row == 4) {
                            r.sim.clearFault();
                            // During an outage a row fails at once with Retrying, so clearing the
                            // fault is not enough: the probe must have found the unit before row 4
                            // reads, or that row would fail too and the counts would differ.
                            EXPECT_TRUE(r.waitForProbe()) << "the probe never found the unit again";
                        }
                    },
                    "watch: 6 行、正常 3 行、使用中 0 行、エラー 3 行（50.0 %）、最長の読み取り 0.020 秒、不通の時間 3.000 秒"},
        // Still out at the end: up to the end of the last acquisition.
        SummaryCase{"outUntilTheEnd", 3, {7}, [](CtlRig& r, int) { r.sim.setRefuseConnections(true); },
                    "watch: 3 行、正常 0 行、使用中 0 行、エラー 3 行（100.0 %）、最長の読み取り 0.007 秒、不通の時間 2.007 秒"},
        SummaryCase{"busyRowsAreNoOutage", 4, {1},
                    [](CtlRig& r, int row) { r.sim.setAnalogValid(row % 2 == 0); },
                    "watch: 4 行、正常 2 行、使用中 2 行、エラー 0 行（0.0 %）、最長の読み取り 0.001 秒、不通の時間 0.000 秒"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, quietLeavesItOut) {
    CtlRig rig;
    rig.sim.setRefuseConnections(true);
    const Outcome o = rig.run(words("watch --interval 1 --count 2 --quiet"));
    ASSERT_EQ(o.status, 0);
    EXPECT_TRUE(o.err.isEmpty()) << show(o);
}

// No --count here: the clock asks for the stop before row 2, so rows 0 and 1 are written and
// counted.
TEST(Summary, aStopStillWritesIt) {
    CtlRig rig;
    rig.clock.stopBeforeRow = 2;
    const Outcome o = rig.run(words("watch --interval 1"));
    ASSERT_EQ(o.status, 0);
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("watch: 2 行、正常 2 行"))) << show(o);
}

// ---- hostile texts from the unit ------------------------------------------------------------------

struct HostileCase {
    const char* name;
    const char* text;  // at most 32 bytes: one identification slot
    const char* csv;   // what a CSV reader gets back
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

// The rule behind the third column: a text that starts with =, +, -, @, tab or carriage return
// gets a leading apostrophe, so a spreadsheet takes it for text, and each hidden character becomes
// one U+FFFD. The start is judged on the raw text: the tab case gets its apostrophe although the
// tab is replaced, while the escape character that opens escTitle gets none. A tag character, two
// UTF-16 units, still gives one U+FFFD.
const HostileCase HostileCases[] = {
    {"formula", "=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
    {"plus", "+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
    {"minusText", "-2+3", "'-2+3"},
    {"at", "@SUM(1+1)", "'@SUM(1+1)"},
    {"tab", "\t=1", "'\uFFFD=1"},
    {"carriageReturn", "\r=1", "'\uFFFD=1"},
    {"carriageReturnInside", "ab\rcd", "ab\uFFFDcd"},
    {"escTitle", "\x1b]0;owned\x07TALVEX", "\uFFFD]0;owned\uFFFDTALVEX"},
    {"newlineForgesALine", "x\nMACアドレス  0", "x\uFFFDMACアドレス  0"},
    {"bidiOverride", "\u202Eevil\u202C.txt", "\uFFFDevil\uFFFD.txt"},
    {"c1AndDel", "a\u0085b\u009bc\x7f", "a\uFFFDb\uFFFDc\uFFFD"},
    {"marksAndSeparators", "\u200ea\u200fb\u061cc\u2028d\u2029e", "\uFFFDa\uFFFDb\uFFFDc\uFFFDd\uFFFDe"},
    {"zeroWidthAndTags", "a\u200bb\ufeffc\u2060\U000E0041\U000E007F", "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD"},
    {"plain", "第二工場ユニット", "第二工場ユニット"},
};

// The simulator as its command line sets it up: the text as its
// identification text `slot` (1-6).
SimOptions simWithInfo(int slot, const char* text) {
    // Slot and text share one argument. The text may itself start with =, so the parser must end
    // the slot at the second = and keep the rest: slot 1 and "=1" give "--info=1==1".
    const std::string info = "--info=" + std::to_string(slot) + "=" + text;
    std::vector<std::string> args = {"talvex28-unitsim", "--port=0", "--calibration-ms=60000", info};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away until the parser
    // has returned. No null pointer closes the list; the count passed along bounds it.
    for (std::string& a : args)
        argv.push_back(a.data());
    return parseCommandLine(int(argv.size()), argv.data()).options;
}

class Hostile : public ::testing::TestWithParam<std::tuple<HostileCase, int>> {};

TEST_P(Hostile, isDataInCsvAndJsonAndHarmlessOnATerminal) {
    const auto& [c, slot] = GetParam();
    CtlRig rig(simWithInfo(slot, c.text));
    const QString text = QString::fromUtf8(c.text);
    const QString key = QStringList{"model", "firmware", "serial", "hardware", "mac", "name"}[slot - 1];
    // read's record carries the model, the firmware and the name, so a text in another slot is
    // looked for in info alone.
    const bool inReading = slot == 1 || slot == 2 || slot == 6;

    for (const char* command : {"info", "read"}) {
        if (QByteArray(command) == "read" && !inReading)
            continue;
        const Outcome csv = rig.run(words(command) << QStringLiteral("--csv"));
        ASSERT_EQ(csv.status, 0) << show(csv);
        const auto records = csvRecords(csv.out);
        ASSERT_EQ(records.size(), 1) << show(csv);
        EXPECT_EQ(records[0].value(key), QString::fromUtf8(c.csv)) << command;
        EXPECT_EQ(records[0].value(QStringLiteral("status")), QStringLiteral("ok")) << command;
        // Split at newlines first, since the row ends are newlines and would themselves count as
        // hidden characters.
        for (const QString& line : csv.out.split(QLatin1Char('\n')))
            EXPECT_FALSE(hasHiddenCharacters(line)) << command << ": a hidden character in the CSV\n" << show(csv);

        const Outcome json = rig.run(words(command) << QStringLiteral("--json"));
        ASSERT_EQ(json.status, 0) << show(json);
        ASSERT_EQ(json.out.count(QLatin1Char('\n')), 1) << "one line, whatever the text holds";
        // JSON gives the text back unchanged, unlike CSV: its escapes can carry a hidden
        // character, so nothing needs replacing.
        EXPECT_EQ(jsonObject(json.out).value(key).toString(), text) << command << ": exactly";
        EXPECT_FALSE(hasHiddenCharacters(json.out.chopped(1))) << command << ": all of them escaped";

        const Outcome human = rig.run(words(command));
        ASSERT_EQ(human.status, 0) << show(human);
        EXPECT_TRUE(human.out.contains(shownText(text))) << command << "\n" << show(human);
        for (const QString& line : human.out.split(QLatin1Char('\n')))
            EXPECT_FALSE(hasHiddenCharacters(line)) << command << ": a hidden character reaches the terminal\n"
                                                    << show(human);
        // Lines are counted because a newline in a text could fake one more: newlineForgesALine
        // would give info 7 lines instead of 6.
        const int lines = QByteArray(command) == "info" ? 6 : 8;  // read: 3 + a blank line + 4
        EXPECT_EQ(human.out.count(QLatin1Char('\n')), lines) << "no forged line\n" << show(human);
    }
}

// Slots 1 and 6 are in both records, slot 3 in info's alone. 14 texts in 3 slots give 42 tests.
INSTANTIATE_TEST_SUITE_P(Texts, Hostile, ::testing::Combine(::testing::ValuesIn(HostileCases), ::testing::Values(1, 3, 6)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "InSlot" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A negative number starts with a minus just as the text "-2+3" does, but gets no apostrophe, so a
// script can still read it as a number. The error number is negative as well, hence the second,
// failing read.
TEST(Hostile, numbersStayNumbersInCsv) {
    CtlRig rig;
    const auto r = csvRecords(rig.run(words("read --csv")).out);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].value(QStringLiteral("ain1")), QStringLiteral("-250"));
    EXPECT_EQ(r[0].value(QStringLiteral("ain5")), QStringLiteral("-2500000"));
    rig.sim.setRefuseConnections(true);
    const auto failed = csvRecords(rig.run(words("read --csv")).out);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].value(QStringLiteral("error_number")), QStringLiteral("-2147221503"));
}

// ---- the errors of one command ---------------------------------------------------------------------

TEST(ErrorReport, eachErrorOnceFirstFirstWithTheFailFastOnesMarked) {
    // Five errors go in and three lines come out: the repeated timeout and retry error are
    // dropped, and the order of first appearance is kept. The retry error is marked as a result of
    // an earlier one because it is not the first.
    ctl::ErrorReport report;
    report.add(UnitError(err::Timeout, QStringLiteral("応答がありません")));
    report.add(UnitError(err::Retrying, QStringLiteral("再試行中")));
    report.add(UnitError(err::Retrying, QStringLiteral("再試行中")));
    report.add(UnitError(err::Timeout, QStringLiteral("応答がありません")));
    report.add(UnitError(err::UnitException, QStringLiteral("\x1b[2Jname\nforged")));
    QString text;
    // The stream takes the name err in this scope, yet err::Timeout below still means the
    // namespace: a name in front of :: is looked up among namespaces, types and templates, so a
    // variable does not hide it.
    QTextStream err(&text);
    report.write(err, report.verdict());
    EXPECT_EQ(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("エラー：'応答がありません' (-2147221502)"),
                           QStringLiteral("（前のエラーの結果）エラー：'再試行中' (-2147221492)"),
                           QStringLiteral("エラー：'\uFFFD[2Jname\uFFFDforged' (-2147221499)")}));
    EXPECT_EQ(report.verdict().exitStatus(), ctl::ExitFailed);
    EXPECT_EQ(report.verdict().error->number(), err::Timeout);
}

// With no error before it, a fail-fast error is itself the cause, so the prefix is left out.
TEST(ErrorReport, aFirstFailFastErrorIsNoConsequence) {
    ctl::ErrorReport report;
    report.add(UnitError(err::Retrying, QStringLiteral("再試行中")));
    QString text;
    QTextStream err(&text);
    report.write(err, report.verdict());
    EXPECT_EQ(text, QStringLiteral("エラー：'再試行中' (-2147221492)\n"));
}

TEST(OneShot, aSilentUnitLeadsWithTheTimeoutThenItsConsequence) {
    CtlRig rig;
    rig.sim.setFault({.kind = Kind::NoAnswer});
    const Outcome o = rig.run(words("relay 1 on"));
    ASSERT_EQ(o.status, ctl::ExitFailed) << show(o);
    const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 1) << show(o);
    EXPECT_EQ(errorNumber(lines.first()), err::Timeout) << show(o);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("（前のエラーの結果）"))) << show(o);
        // indexOf() finds the first equal line; if that is not line i itself, the same error was
        // printed twice.
        EXPECT_EQ(lines.indexOf(lines[i]), i) << "printed once: " << lines[i].toStdString();
    }
}

// The fault covers function 5 alone, so the write of the coil is what comes back busy. A bare
// "busy" follows the error line on stderr.
TEST(OneShot, busyAnswerSaysBusyAndExits3) {
    CtlRig rig;
    rig.sim.setFault({.kind = Kind::Busy, .functionCode = 5});
    const Outcome o = rig.run(words("relay 3 on"));
    ASSERT_EQ(o.status, ctl::ExitBusy) << show(o);
    const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("エラー：'ユニットが使用中です（例外 06）' (-2147221499)"),
                                  QStringLiteral("busy")}));
    // Relay 3 of the command line is index 2 here; it must still be off after the refused write.
    EXPECT_FALSE(rig.sim.relay(2));
}

}  // namespace
