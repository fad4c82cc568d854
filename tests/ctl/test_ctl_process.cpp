// The program talvex28ctl itself, as a child process against the in-process
// simulator on 127.0.0.1: exit statuses reach the shell, rows are flushed as
// they are written, SIGINT or SIGTERM end watch with complete rows, and
// the program writes what the in-process tool writes, whether it reads
// without Qt or hands the command line on to its full tool.

#include "core/UnitError.h"
#include "tests/ctl/CtlRig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <signal.h>

using namespace talvex;
using namespace talvex::ctltest;

namespace {

// The build has to define the macro as a string literal, because QStringLiteral forms the string
// at compile time.
const QString Program = QStringLiteral(TALVEX28CTL_PATH);

// The address goes in front of the command, so a test only appends the words of its case. The list
// reaches the program without a shell, and no quoting applies.
QStringList targetOf(const UnitSimulator& sim) {
    return {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
            QString::number(sim.port()), QStringLiteral("--timeout"), QString::number(TimeoutMs)};
}

// Ends a child still running when a check failed early.
struct Child {
    // The tests declare it after the simulator, so it is destroyed first and the child is gone
    // before the unit it talks to. The wait after kill() lets QProcess collect the ended child
    // before it is destroyed itself.
    QProcess p;
    ~Child() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
};

// What the child writes until `lines` lines have come (bounded: 10 s).
QByteArray linesWhileRunning(Child& child, int lines) {
    // May return fewer lines than asked for when the time runs out, so callers check the count, or
    // more, with a half line at the end. What is returned has left the child's buffer: callers
    // append later output to it.
    QByteArray out;
    for (int i = 0; i < 100 && out.count('\n') < lines; ++i) {
        child.p.waitForReadyRead(100);
        out += child.p.readAllStandardOutput();
    }
    return out;
}

// The status is the program's exit code, and stdoutStart only the beginning of its output, so that
// the version number need not be repeated here. With refuse set, the unit turns connections away.
struct ExitCase {
    const char* name;
    const char* args;
    bool refuse;
    int status;
    const char* stdoutStart;  // nullptr: nothing on stdout
};

std::ostream& operator<<(std::ostream& os, const ExitCase& c) { return os << c.name; }

class ProgramExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProgramExit, reachesTheShell) {
    const ExitCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    sim.setRefuseConnections(c.refuse);
    Child child;
    // Splits at each single blank, so an argument in a case can neither contain a blank nor be
    // quoted.
    child.p.start(Program, targetOf(sim) + QString::fromUtf8(c.args).split(QLatin1Char(' ')));
    // This thread is blocked until the child ends, so the simulator's answers must not depend on
    // an event loop running here. The output stays buffered in QProcess and can be read
    // afterwards.
    ASSERT_TRUE(child.p.waitForFinished(10000));
    // Checked next to the exit code, which means something only after a normal exit and not after
    // a crash.
    EXPECT_EQ(child.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.p.exitCode(), c.status);
    const QString out = QString::fromUtf8(child.p.readAllStandardOutput());
    if (c.stdoutStart)
        EXPECT_TRUE(out.startsWith(QString::fromUtf8(c.stdoutStart))) << out.toStdString();
    else
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    const QString err = QString::fromUtf8(child.p.readAllStandardError());
    // Status 1 is tied to a refused connection here. A case that ends with 1 for another reason
    // would need its own expected error number.
    if (c.status == 1) {
        EXPECT_EQ(errorNumber(err.split(QLatin1Char('\n')).first()), err::ConnectFailed) << err.toStdString();
    }
}

// Covers the exit statuses 0 to 3 once or more; the busy case limits its wait to 0.3 seconds and
// so stays far below the ten allowed above.
INSTANTIATE_TEST_SUITE_P(
    Program, ProgramExit,
    ::testing::Values(ExitCase{"version", "--version", false, 0, "talvex28ctl "},
                      ExitCase{"info", "info --csv", false, 0, "model,firmware,serial,hardware,mac,name,status,error_number,error_text\n"},
                      ExitCase{"failed", "read", true, 1, nullptr}, ExitCase{"usage", "read --yaml", false, 2, nullptr},
                      ExitCase{"busy", "calibrate --wait --max-wait 0.3", false, 3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct SameAsInProcessCase {
    const char* name;
    const char* args;  // after the unit's address
};

std::ostream& operator<<(std::ostream& os, const SameAsInProcessCase& c) { return os << c.name; }

class ProgramOutput : public ::testing::TestWithParam<SameAsInProcessCase> {};

TEST_P(ProgramOutput, isTheInProcessToolsByteForByte) {
    const SameAsInProcessCase& c = GetParam();
    CtlRig rig;
    const QStringList args = QString::fromUtf8(c.args).split(QLatin1Char(' '));
    Child child;
    // The child gets the address in its arguments, while rig.run below is given the command's
    // words alone. Both runs meet the same simulator, one after the other.
    child.p.start(Program, targetOf(rig.sim) + args);
    ASSERT_TRUE(child.p.waitForFinished(10000));
    const Outcome inProcess = rig.run(args);
    EXPECT_EQ(child.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.p.exitCode(), inProcess.status);
    EXPECT_EQ(QString::fromUtf8(child.p.readAllStandardOutput()), inProcess.out);
    EXPECT_EQ(QString::fromUtf8(child.p.readAllStandardError()), inProcess.err);
}

// Contains lines the light reader takes, such as read and relay 2 on, and lines it leaves to the
// full tool, such as read --help and range --json, so both ways through the program are compared.
INSTANTIATE_TEST_SUITE_P(
    Program, ProgramOutput,
    ::testing::Values(SameAsInProcessCase{"readTable", "read"}, SameAsInProcessCase{"readUsage", "read --yaml"},
                      SameAsInProcessCase{"readHelp", "read --help"}, SameAsInProcessCase{"info", "info"},
                      SameAsInProcessCase{"rangeJson", "range --json"}, SameAsInProcessCase{"relayOn", "relay 2 on"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
    int delayMs;  // the unit's answer delay: most signals then land mid-acquisition
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

class WatchSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(WatchSignal, endsWatchWithEveryRowComplete) {
    const SignalCase& c = GetParam();
    // The delay has to be in the options before the simulator is built from them.
    SimOptions options = fixedUnit();
    options.delayMs = c.delayMs;
    UnitSimulator sim(options);
    sim.start();

    Child child;
    child.p.start(Program, targetOf(sim) + QStringList{QStringLiteral("watch"), QStringLiteral("--interval"),
                                                       QStringLiteral("0.1")});
    // Needed before processId() is used below: without a started child it is 0, and kill() with 0
    // would signal the test's own process group.
    ASSERT_TRUE(child.p.waitForStarted(5000));

    // Rows arrive while it runs: each is flushed when written.
    QByteArray out = linesWhileRunning(child, 4);
    ASSERT_GE(out.count('\n'), 4) << "header and three rows before the signal";

    ASSERT_EQ(::kill(pid_t(child.p.processId()), c.signal), 0);
    ASSERT_TRUE(child.p.waitForFinished(5000));
    // Adds the rows written between the last read and the end, among them the one the signal may
    // have met half done.
    out += child.p.readAllStandardOutput();
    EXPECT_EQ(child.p.exitStatus(), QProcess::NormalExit) << "not killed by the signal";
    EXPECT_EQ(child.p.exitCode(), 0) << child.p.readAllStandardError().toStdString();

    const QString text = QString::fromUtf8(out);
    ASSERT_TRUE(text.endsWith(QLatin1Char('\n'))) << "no half row at the end:\n" << text.toStdString();
    const QList<QStringList> rows = csvRows(text);
    // The header and at least three rows, as counted before the signal.
    ASSERT_GE(rows.size(), 4);
    EXPECT_EQ(rows.first().first(), QStringLiteral("time"));
    // Starts at 1 to skip the header. A row cut off by the signal would have fewer fields than the
    // header, and one from an acquisition that was broken off would not have the status ok.
    for (qsizetype r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].size(), rows.first().size()) << "row " << r;
        EXPECT_NE(rows[r].first(), QStringLiteral("time")) << "the header comes once";
        EXPECT_EQ(rows[r][rows.first().indexOf(QStringLiteral("status"))], QStringLiteral("ok")) << "row " << r;
    }
}

// Without a delay the unit answers at once and the program spends most of each 100 ms interval
// waiting; with 80 ms per answer it spends most of it on the unit.
INSTANTIATE_TEST_SUITE_P(Program, WatchSignal,
                         ::testing::Values(SignalCase{"sigintWhileWaiting", SIGINT, 0},
                                           SignalCase{"sigintWhileTheUnitAnswers", SIGINT, 80},
                                           SignalCase{"sigtermWhileWaiting", SIGTERM, 0},
                                           SignalCase{"sigtermWhileTheUnitAnswers", SIGTERM, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

// NDJSON rows reach a reader line by line while watch runs, and a signal
// ends it with the summary on stderr.
TEST(WatchJson, rowsArriveAsWrittenAndTheSummaryComesAtTheEnd) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    Child child;
    child.p.start(Program, targetOf(sim) + QStringList{QStringLiteral("watch"), QStringLiteral("--interval"),
                                                       QStringLiteral("0.1"), QStringLiteral("--json")});
    ASSERT_TRUE(child.p.waitForStarted(5000));
    // Three lines are enough here, against four for CSV, because JSON rows have no header before
    // them.
    QByteArray out = linesWhileRunning(child, 3);
    ASSERT_GE(out.count('\n'), 3) << "three rows before the signal";
    ASSERT_EQ(::kill(pid_t(child.p.processId()), SIGINT), 0);
    ASSERT_TRUE(child.p.waitForFinished(5000));
    out += child.p.readAllStandardOutput();
    EXPECT_EQ(child.p.exitCode(), 0);
    ASSERT_TRUE(out.endsWith('\n'));
    // Trimming removes the last line end, which would otherwise give an empty last entry that is
    // no JSON object and makes the row count one too high.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    for (const QByteArray& l : lines) {
        const QJsonDocument doc = QJsonDocument::fromJson(l);
        ASSERT_TRUE(doc.isObject()) << l.toStdString();
        EXPECT_EQ(doc.object().value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    }
    const QString err = QString::fromUtf8(child.p.readAllStandardError());
    // One arg() call fills both places marked %1, so the summary must give the same number for all
    // rows and for those that are ok: with 7 lines read, 7 and 7.
    EXPECT_TRUE(err.startsWith(QStringLiteral("watch: %1 行、正常 %1 行").arg(lines.size()))) << err.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    // Created before the tests run and kept until they end, as they use QProcess; this is why the
    // file has its own main.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
