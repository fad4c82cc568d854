/*
 * Runs the Setup > Environment and Setup > Range sequences against a scripted unit control and a
 * recording view, then compares what was called, shown and stored with the expected outcome. A
 * test first installs a hook on the view that plays the operator while the dialog is open, scripts
 * any answers or failures, and only then starts the sequence. The evidence lies in shared state:
 * the ordered call log of the unit, the view's event list and status text, and the settings
 * object. Parameterised tables vary one input at a time. The last group runs the same sequences
 * step by step over two views, to see which side each step touches.
 */
#include "core/DialogFields.h"
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/Polling.h"
#include "ui/main/SetupSequences.h"
#include "ui/main/StatusAcquisition.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {
// The report expected when a unit call is scripted to raise err::Timeout with this same message:
// the message in quotes, then the code in parentheses. The whole string is compared, so a test
// that uses it must script exactly this message text.
const QString Timeout = QStringLiteral("エラー：'応答がありません。' (-2147221502)");

QStringList okCalls(const QString& timeout, const QString& host, const QString& port) {
    // The full call log of an accepted Environment dialog when nothing fails: the timeout is read
    // before the dialog opens, then come the three writes, the info call and the three reads that
    // make up the connection line. Logs are compared as lists, so the order counts as much as the
    // content. A port of "1502" is expected as setRemotePort(1502).
    return {QStringLiteral("TimeOut"),
            QStringLiteral("setTimeOut(%1)").arg(timeout),
            QStringLiteral("setRemoteHost(%1)").arg(host),
            QStringLiteral("setRemotePort(%1)").arg(port),
            QStringLiteral("GetMachineInfo"),
            QStringLiteral("MachineInfo1"),
            QStringLiteral("MachineInfo2"),
            QStringLiteral("MachineInfo6")};
}

// The main window's pieces as loading leaves them: host, port and timeout
// handed to the control, polling off, the status line showing something.
class Setup : public testing::Test, protected SequenceRig {
protected:
    Setup() {
        // The order is host, port, polling interval, timeout. The interval is in seconds while the
        // timer runs in milliseconds, so 3 here shows up later as 3000.
        env = {QStringLiteral("192.168.0.200"), 20000, 3, 5000};
        unit.remoteHost = env.gHostIP;
        unit.remotePort = env.gRemotePort;
        unit.timeOut = env.gTimeOut;
        view.status = QStringLiteral("busy");
    }

    // Switches polling on through its own menu handler and then drops the events this caused, so
    // that positions in view.events count from the sequence under test. Switching on makes no unit
    // call; SetupRangeAnswer depends on that when it counts exactly one.
    void pollingOn() {
        polling.mnuSetupTimer_Click();
        ASSERT_TRUE(view.ticking());
        view.events.clear();
    }

    // What the operator does in the dialog: edit the fields, then OK.
    void pressOk(std::function<void(SetEnvFields&)> edit = {}) {
        // The edit is captured by value because the view keeps this hook and runs it after pressOk
        // has returned. It stays in place for later openings until a test replaces it.
        view.onShowSetEnv = [edit](SetEnvFields& d) {
            if (edit)
                edit(d);
            // Set after the edit, so an edit cannot cancel the OK by accident.
            d.mFlgStatus = -1;
        };
    }

    // Members are built in declaration order, so each object follows those passed to its
    // constructor. The fixture's constructor fills env only after setup exists, and tests change
    // it later still, so setup has to work on this very object and not on a copy.
    EnvSettings env;
    StatusAcquisition acquisition{unit, view, status};
    Polling polling{view, acquisition, env};
    SetupSequences setup{unit, view, status, polling, env};
    // The dialog fields live as long as the test, so a second opening starts from what the first
    // one left, outcome flag included.
    SetEnvFields setEnv;
    SetRangeFields setRange;
};

// --- Setup > Environment ---------------------------------------------------------

TEST_F(Setup, EnvOkWithoutChangeWritesEverythingAgain) {
    pressOk();
    setup.mnuSetupEnv_Click(setEnv);

    // An OK is not compared with the old values first: unchanged fields still cause all three
    // writes and a new info call.
    EXPECT_EQ(unit.calls, okCalls("5000", "192.168.0.200", "20000"));
    EXPECT_EQ(unit.calls.count(QStringLiteral("GetMachineInfo")), 1);
    EXPECT_EQ(view.status, Connect);
    EXPECT_TRUE(view.reports().isEmpty());
    // No busy cursor, no readout refreshed: just the frame and the line.
    EXPECT_EQ(view.events, (QStringList{"setTimerChecked(0)", "setTimerEnabled(0)", "showModal(FrmSetEnv)",
                                        QStringLiteral("setStatusText(") + Connect + QLatin1Char(')')}));
}

TEST_F(Setup, EnvFillsTheDialogFromSettingsAndTheControlsTimeout) {
    env.gHostIP = QStringLiteral("10.1.2.3");
    env.gRemotePort = 1502;
    env.gInterval = 7;
    unit.timeOut = 6500;  // differs from gTimeOut: the control's value is in force
    SetEnvFields seen;
    // The values are copied while the dialog is open, since that is the moment the operator would
    // see them. The outcome 0 then ends the sequence without any write.
    view.onShowSetEnv = [&](SetEnvFields& d) {
        seen.mHostIP = d.mHostIP;
        seen.mRemotePort = d.mRemotePort;
        seen.mInterval = d.mInterval;
        seen.mTimeOut = d.mTimeOut;
        d.mFlgStatus = 0;
    };
    setup.mnuSetupEnv_Click(setEnv);
    EXPECT_EQ(seen.mHostIP, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(seen.mRemotePort, 1502);
    EXPECT_EQ(seen.mInterval, 7);
    EXPECT_EQ(seen.mTimeOut, 6500);
}

// Host, port and interval go to the settings, while the timeout goes to the control alone. After
// this OK the two timeouts therefore differ: 8000 in the control, 5000 in env.
TEST_F(Setup, EnvOkWithChangesStoresAllButTheTimeoutInSettings) {
    pressOk([](SetEnvFields& d) {
        d.mHostIP = QStringLiteral("127.0.0.1");
        d.mRemotePort = 1502;
        d.mInterval = 10;
        d.mTimeOut = 8000;
    });
    setup.mnuSetupEnv_Click(setEnv);

    EXPECT_EQ(unit.calls, okCalls("8000", "127.0.0.1", "1502"));
    EXPECT_EQ(env.gHostIP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(env.gRemotePort, 1502);
    EXPECT_EQ(env.gInterval, 10);
    EXPECT_EQ(env.gTimeOut, 5000);  // start-up value for the whole run
    EXPECT_EQ(unit.timeOut, 8000);
    EXPECT_EQ(view.status, Connect);
}

// The second opening must show 8000 although env.gTimeOut is still 5000, which proves that the
// dialog is filled from the control and not from the settings.
TEST_F(Setup, EnvTimeoutReadBackAtNextOpening) {
    pressOk([](SetEnvFields& d) { d.mTimeOut = 8000; });
    setup.mnuSetupEnv_Click(setEnv);
    qint32 shown = 0;
    view.onShowSetEnv = [&](SetEnvFields& d) {
        shown = d.mTimeOut;
        d.mFlgStatus = 0;
    };
    // Drops the calls of the first run, so that the log checked below belongs to the second
    // opening alone.
    unit.calls.clear();
    setup.mnuSetupEnv_Click(setEnv);
    EXPECT_EQ(shown, 8000);
    EXPECT_EQ(unit.calls, QStringList{QStringLiteral("TimeOut")});
}

TEST_F(Setup, EnvCancelOnlyReadsTheTimeout) {
    // Starts with an old error report on display: a Cancel must leave it standing rather than
    // replace it with a connection line.
    view.status = Timeout;
    view.onShowSetEnv = [](SetEnvFields& d) {
        d.mHostIP = QStringLiteral("typed");  // what the dialog would have dropped
        d.mFlgStatus = 0;
    };
    setup.mnuSetupEnv_Click(setEnv);

    EXPECT_EQ(unit.calls, QStringList{QStringLiteral("TimeOut")});
    EXPECT_EQ(view.status, Timeout);
    EXPECT_EQ(env.gHostIP, QStringLiteral("192.168.0.200"));
    EXPECT_EQ(unit.remoteHost, QStringLiteral("192.168.0.200"));
}

TEST_F(Setup, EnvDialogShownWithPollingHeldOffAndUnloadedBeforeResuming) {
    pollingOn();
    // Starts as true so that the test fails if the hook never runs. The state has to be sampled
    // inside the hook, because polling is back on by the time the sequence returns.
    bool tickingWhileOpen = true;
    view.onShowSetEnv = [&](SetEnvFields& d) {
        tickingWhileOpen = view.ticking() || view.checked;
        d.mFlgStatus = -1;
    };
    setup.mnuSetupEnv_Click(setEnv);

    EXPECT_FALSE(tickingWhileOpen);
    EXPECT_FALSE(unit.calls.contains(QStringLiteral("GetBin")));  // no acquisition ran
    const qsizetype shown = view.events.indexOf(QStringLiteral("showModal(FrmSetEnv)"));
    const qsizetype resumed = view.events.indexOf(QStringLiteral("setTimerChecked(1)"));
    // indexOf gives -1 for a missing entry. Without this check a dialog that was never shown would
    // still satisfy the later comparison, since any position of the resume is greater than -1. It
    // also leaves room for the two timer events expected in front.
    ASSERT_GE(shown, 2);
    EXPECT_EQ(view.events.mid(0, 2), (QStringList{"setTimerChecked(0)", "setTimerEnabled(0)"}));
    EXPECT_GT(resumed, shown);
    // The connection line went out before polling came back.
    EXPECT_LT(view.events.indexOf(QStringLiteral("setStatusText(") + Connect + QLatin1Char(')')), resumed);
    EXPECT_FALSE(view.setEnvLoaded);
}

struct PollingCase {
    const char* name;
    bool on;
    bool ok;
    bool checkedAfter;
    int intervalAfter;  // ms while ticking after; ignored when off
};

class SetupPolling : public Setup, public testing::WithParamInterface<PollingCase> {};

// The operator types 10 in each row, and the outcome decides whether it counts. After OK the timer
// resumes at 10 * 1000 = 10000 ms; after Cancel the typed value is dropped and it resumes at 3 *
// 1000 = 3000 ms. Polling that was off stays off, yet an OK still stores the 10.
TEST_P(SetupPolling, ResumedAtTheCurrentInterval) {
    const PollingCase& c = GetParam();
    if (c.on)
        pollingOn();
    view.onShowSetEnv = [&](SetEnvFields& d) {
        d.mInterval = 10;
        d.mFlgStatus = c.ok ? -1 : 0;
    };
    setup.mnuSetupEnv_Click(setEnv);

    EXPECT_EQ(view.checked, c.checkedAfter);
    EXPECT_EQ(view.ticking(), c.checkedAfter);
    if (c.checkedAfter) {
        EXPECT_EQ(view.interval, c.intervalAfter);
    }
    EXPECT_EQ(env.gInterval, c.ok ? 10 : 3);
}

INSTANTIATE_TEST_SUITE_P(Table, SetupPolling,
                         testing::Values(PollingCase{"OnOk", true, true, true, 10000},
                                         PollingCase{"OnCancel", true, false, true, 3000},
                                         PollingCase{"OffOk", false, true, false, 0},
                                         PollingCase{"OffCancel", false, false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With polling off the new interval is only stored. It takes effect because switching on reads the
// settings afresh, giving 10 * 1000 ms.
TEST_F(Setup, EnvNewIntervalAppliesWhenPollingIsNextSwitchedOn) {
    view.onShowSetEnv = [](SetEnvFields& d) {
        d.mInterval = 10;
        d.mFlgStatus = -1;
    };
    setup.mnuSetupEnv_Click(setEnv);
    polling.mnuSetupTimer_Click();
    EXPECT_TRUE(view.ticking());
    EXPECT_EQ(view.interval, 10000);
}

// A failure of the control is reported and the sequence still ends as it
// should: the dialog opened, the rest tried, polling resumed.
TEST_F(Setup, EnvTimeoutReadFailingStillOpensWithTheTimeoutInForce) {
    pollingOn();
    unit.fail(QStringLiteral("TimeOut"), err::Timeout, QStringLiteral("応答がありません。"));
    // A value that no path through the sequence supplies, so a hook that did not run cannot pass
    // for a correct timeout.
    qint32 shown = -7;
    view.onShowSetEnv = [&](SetEnvFields& d) {
        shown = d.mTimeOut;
        d.mFlgStatus = 0;
    };
    setup.mnuSetupEnv_Click(setEnv);
    EXPECT_EQ(shown, 5000);  // gTimeOut: nothing better known
    // The outcome was Cancel, so no connection line follows and the report of the failed read
    // stays visible.
    EXPECT_EQ(view.status, Timeout);
    EXPECT_TRUE(view.ticking());

    // After an OK wrote 8000, that is the better knowledge.
    unit.clearScript();
    // Leaves env.gTimeOut at 5000 but makes 8000 the last timeout written. The sequence must
    // remember that value itself, because the next read will not deliver a usable one.
    pressOk([](SetEnvFields& d) { d.mTimeOut = 8000; });
    setup.mnuSetupEnv_Click(setEnv);
    // This time the call succeeds but its answer cannot be turned into a number. That is treated
    // like a failed read: the type mismatch is reported with code 13 and the dialog opens with the
    // 8000 written before.
    unit.answer(QStringLiteral("TimeOut"), QStringLiteral("soon"));
    view.onShowSetEnv = [&](SetEnvFields& d) {
        shown = d.mTimeOut;
        d.mFlgStatus = 0;
    };
    setup.mnuSetupEnv_Click(setEnv);
    EXPECT_EQ(shown, 8000);
    EXPECT_EQ(view.status, QStringLiteral("エラー：'型が一致しません。' (13)"));
}

struct EnvFailCase {
    const char* name;
    const char* failing;     // call that raises
    bool connectLineShown;   // the line would otherwise hide the report
};

class SetupEnvFailure : public Setup, public testing::WithParamInterface<EnvFailCase> {};

TEST_P(SetupEnvFailure, ReportedTheRestTriedPollingResumed) {
    pollingOn();
    // The bare name is enough to script a write that the log records with its argument, such as
    // setTimeOut(5000).
    unit.fail(QString::fromLatin1(GetParam().failing), err::Timeout, QStringLiteral("応答がありません。"));
    pressOk([](SetEnvFields& d) {
        d.mHostIP = QStringLiteral("127.0.0.1");
        d.mInterval = 5;
    });
    setup.mnuSetupEnv_Click(setEnv);

    // Every write and the info call were still made, in order.
    const QStringList all = okCalls("5000", "127.0.0.1", "20000");
    // Only the first five entries are the same in each row: the timeout read, the three writes and
    // the info call. One failed write must not stop the ones after it, or the control would keep a
    // mix of old and new settings.
    EXPECT_EQ(unit.calls.mid(0, 5), all.mid(0, 5));
    // MachineInfo1 is the first read for the connection line, so its presence tells whether the
    // line was attempted. After a failed write or info call it is skipped, which keeps the report
    // on display. In the ConnectLine row it is attempted and fails at the next read, so the status
    // ends as the same report.
    EXPECT_EQ(unit.calls.contains(QStringLiteral("MachineInfo1")), GetParam().connectLineShown);
    EXPECT_EQ(view.reports(), QStringList{Timeout});
    EXPECT_EQ(view.status, Timeout);
    // The settings take the new host and interval even though the control refused something; the
    // timer accordingly resumes at 5 * 1000 ms.
    EXPECT_EQ(env.gHostIP, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(view.checked);
    EXPECT_TRUE(view.ticking());
    EXPECT_EQ(view.interval, 5000);
    EXPECT_FALSE(view.setEnvLoaded);
}

INSTANTIATE_TEST_SUITE_P(Table, SetupEnvFailure,
                         testing::Values(EnvFailCase{"TimeOutWrite", "setTimeOut", false},
                                         EnvFailCase{"HostWrite", "setRemoteHost", false},
                                         EnvFailCase{"PortWrite", "setRemotePort", false},
                                         EnvFailCase{"GetMachineInfo", "GetMachineInfo", false},
                                         EnvFailCase{"ConnectLine", "MachineInfo2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the new connection led to is told once its writes have run: the
// unit's connection line, or the report that stands in its place. A
// Cancel changes nothing, and tells nothing.
struct EnvToldCase {
    const char* name;
    const char* failing;  // call that raises; none when empty
    bool ok;
    bool told;
};

class SetupEnvTold : public Setup, public testing::WithParamInterface<EnvToldCase> {};

TEST_P(SetupEnvTold, TheLineItLeft) {
    if (*GetParam().failing)
        unit.fail(QString::fromLatin1(GetParam().failing), err::Timeout, QStringLiteral("応答がありません。"));
    view.onShowSetEnv = [ok = GetParam().ok](SetEnvFields& d) {
        d.mHostIP = QStringLiteral("127.0.0.1");
        d.mFlgStatus = ok ? -1 : 0;
    };
    setup.mnuSetupEnv_Click(setEnv);
    // Comparing with the final status text covers both outcomes in one check: exactly one
    // announcement, equal to the connection line after success or to the report after a failure. A
    // Cancel must leave the list empty.
    EXPECT_EQ(view.announced, GetParam().told ? QStringList{view.status} : QStringList());
}

INSTANTIATE_TEST_SUITE_P(Table, SetupEnvTold,
                         testing::Values(EnvToldCase{"Reached", "", true, true},
                                         EnvToldCase{"PortWriteFailed", "setRemotePort", true, true},
                                         EnvToldCase{"ConnectLineFailed", "MachineInfo6", true, true},
                                         EnvToldCase{"Cancelled", "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, EnvToldTheNewUnitsName) {
    // The connection line ends with this answer, so a changed name proves that the announcement
    // was built from reads made after the writes, not from an earlier line.
    unit.answer(QStringLiteral("MachineInfo6"), QStringLiteral("UNIT-02"));
    pressOk([](SetEnvFields& d) { d.mRemotePort = 1502; });
    setup.mnuSetupEnv_Click(setEnv);
    // Has to be fatal, because the next lines index the first element.
    ASSERT_EQ(view.announced.size(), 1);
    EXPECT_TRUE(view.announced[0].startsWith(QStringLiteral("CONNECT TALVEX28"))) << view.announced[0].toStdString();
    EXPECT_TRUE(view.announced[0].endsWith(QStringLiteral("UNIT-02"))) << view.announced[0].toStdString();
}

TEST_F(Setup, EnvControlFailingEverythingStillResumes) {
    pollingOn();
    unit.failEverything(err::NotConnected);
    pressOk();
    setup.mnuSetupEnv_Click(setEnv);
    // Each failure message here is the call as logged, so the reports double as a call list.
    // setTimeOut(5000) shows the fallback at work: the read failed, the dialog opened with
    // gTimeOut, and OK wrote that back. No MachineInfo read appears, since the info call failed.
    EXPECT_EQ(view.reports(), (QStringList{"エラー：'TimeOut' (-2147221494)", "エラー：'setTimeOut(5000)' (-2147221494)",
                                           "エラー：'setRemoteHost(192.168.0.200)' (-2147221494)",
                                           "エラー：'setRemotePort(20000)' (-2147221494)",
                                           "エラー：'GetMachineInfo' (-2147221494)"}));
    EXPECT_TRUE(view.ticking());
}

// --- Setup > Range ---------------------------------------------------------------

void setCodes(SetRangeFields& d, std::array<qint32, 8> codes) {
    // Index 0 becomes the first argument of SetAinRange, so {1, 0, 0, 0, 0, 0, 0, -1} is expected
    // as SetAinRange(1,0,0,0,0,0,0,-1).
    for (int i = 0; i < 8; ++i)
        d.channel(i) = codes[i];
}

// A row pairs the codes left in the dialog with the single call they must produce. The log prints
// decimal, so 0x201 is expected as 2 * 256 + 1 = 513 and 0x701 as 7 * 256 + 1 = 1793, while -1
// passes through unchanged.
struct RangeCase {
    const char* name;
    std::array<qint32, 8> codes;
    const char* call;
};

class SetupRangeCodes : public Setup, public testing::WithParamInterface<RangeCase> {};

TEST_P(SetupRangeCodes, OneCallWithTheEightCodes) {
    view.onShowSetRange = [&](SetRangeFields& d) {
        setCodes(d, GetParam().codes);
        d.mFlgStatus = -1;
    };
    view.status = Connect;
    setup.mnuSetupRange_Click(setRange);
    EXPECT_EQ(unit.calls, QStringList{QString::fromLatin1(GetParam().call)});
    EXPECT_EQ(view.status, Connect);  // accepted: no message of its own
    // Polling was off, so the event list ends with the dialog and no resume follows.
    EXPECT_EQ(view.events, (QStringList{"setTimerChecked(0)", "setTimerEnabled(0)", "showModal(FrmSetRange)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupRangeCodes,
    testing::Values(RangeCase{"Defaults", {0, 0, 0, 0, 0, 0, 0, 0}, "SetAinRange(0,0,0,0,0,0,0,0)"},
                    RangeCase{"AllUnticked", {-1, -1, -1, -1, -1, -1, -1, -1},
                              "SetAinRange(-1,-1,-1,-1,-1,-1,-1,-1)"},
                    RangeCase{"Ch2Bipolar376Hz", {0, 0x201, 0, 0, 0, 0, 0, 0}, "SetAinRange(0,513,0,0,0,0,0,0)"},
                    RangeCase{"Mixed", {0x701, 0x100, 1, -1, 0x400, 0x601, 0, 0x300},
                              "SetAinRange(1793,256,1,-1,1024,1537,0,768)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RangeAnswerCase {
    const char* name;
    // A variant, because the control may answer with a number or with text, and the rows need
    // both.
    QVariant answer;
    const char* statusAfter;
};

class SetupRangeAnswer : public Setup, public testing::WithParamInterface<RangeAnswerCase> {};

// Only -1 means accepted, and then the status line stays as it was. Both 0 and 1 count as busy,
// and text that is no number is reported as a type mismatch. In each row polling resumes and the
// call is made just once.
TEST_P(SetupRangeAnswer, NotAcceptedShowsBusyPollingResumes) {
    pollingOn();
    // Needed because the fixture starts with "busy" on display. Without this line the Busy and One
    // rows would pass even if nothing had been shown.
    view.status = Connect;
    unit.answer(QStringLiteral("SetAinRange"), GetParam().answer);
    view.onShowSetRange = [](SetRangeFields& d) { d.mFlgStatus = -1; };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_EQ(view.status.toStdString(), GetParam().statusAfter);
    EXPECT_TRUE(view.checked);
    EXPECT_TRUE(view.ticking());
    EXPECT_EQ(view.interval, 3000);
    EXPECT_EQ(unit.calls.count(), 1);  // not repeated
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupRangeAnswer,
    testing::Values(RangeAnswerCase{"Accepted", -1, "CONNECT TALVEX28   TALVEX28-8A4D4R  Rev.1.00  UNIT-01"},
                    RangeAnswerCase{"Busy", 0, "busy"}, RangeAnswerCase{"One", 1, "busy"},
                    RangeAnswerCase{"NotANumber", QStringLiteral("ok"), "エラー：'型が一致しません。' (13)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, RangeRaisingIsReportedAndPollingResumes) {
    pollingOn();
    unit.fail(QStringLiteral("SetAinRange"), err::UnitException, QStringLiteral("ユニットが要求を拒否しました。"));
    // The codes stay at their defaults, since the scripted failure does not depend on them.
    view.onShowSetRange = [](SetRangeFields& d) { d.mFlgStatus = -1; };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_EQ(view.status, QStringLiteral("エラー：'ユニットが要求を拒否しました。' (-2147221499)"));
    EXPECT_TRUE(view.ticking());
}

TEST_F(Setup, RangeCodeBeyond16BitsIsReportedNotSent) {
    view.onShowSetRange = [](SetRangeFields& d) {
        // Above 32767, the largest signed 16-bit value. The codes are converted before the call is
        // made, so the overflow is reported and the unit sees nothing, not even the seven codes
        // that fit.
        d.mAi4ch_Range = 40000;
        d.mFlgStatus = -1;
    };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_TRUE(unit.calls.isEmpty());
    EXPECT_EQ(view.status, QStringLiteral("エラー：'オーバーフローしました。' (6)"));
}

// The sequence does not reset the outcome flag before opening, so closing the box without a choice
// repeats the previous outcome. Traced over five openings, the flag reads 0, -1, -1, 0, 0, which
// gives two calls.
TEST_F(Setup, RangeOutcomeOfThePreviousUseDecides) {
    view.status = Connect;
    // Close box at the first opening: still 0, nothing sent.
    view.onShowSetRange = [](SetRangeFields&) {};
    setup.mnuSetupRange_Click(setRange);
    EXPECT_TRUE(unit.calls.isEmpty());

    view.onShowSetRange = [](SetRangeFields& d) {
        setCodes(d, {1, 1, 1, 1, -1, -1, -1, -1});
        d.mFlgStatus = -1;
    };
    setup.mnuSetupRange_Click(setRange);
    // Close box after that OK: the same codes go out again.
    view.onShowSetRange = [](SetRangeFields&) {};
    setup.mnuSetupRange_Click(setRange);
    // Cancel: nothing; then the close box after a Cancel: nothing either.
    view.onShowSetRange = [](SetRangeFields& d) { d.mFlgStatus = 0; };
    setup.mnuSetupRange_Click(setRange);
    view.onShowSetRange = [](SetRangeFields&) {};
    setup.mnuSetupRange_Click(setRange);

    // One call comes from the OK and one from the close box after it, with identical codes because
    // the fields were kept as well.
    EXPECT_EQ(unit.calls, QStringList(2, QStringLiteral("SetAinRange(1,1,1,1,-1,-1,-1,-1)")));
    EXPECT_EQ(setRange.mAi1ch_Range, 1);
    EXPECT_EQ(view.status, Connect);
}

TEST_F(Setup, RangeWithPollingOffLeavesItOff) {
    view.onShowSetRange = [](SetRangeFields& d) { d.mFlgStatus = -1; };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_FALSE(view.checked);
    EXPECT_FALSE(view.enabled);
    // Here -1 is the "not found" result of indexOf: the resume event must be absent.
    EXPECT_EQ(view.events.indexOf(QStringLiteral("setTimerChecked(1)")), -1);
}

TEST_F(Setup, RangeDialogShownWithPollingHeldOff) {
    pollingOn();
    bool tickingWhileOpen = true;
    view.onShowSetRange = [&](SetRangeFields& d) {
        tickingWhileOpen = view.ticking() || view.checked;
        d.mFlgStatus = 0;
    };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_FALSE(tickingWhileOpen);
    // Unlike Environment, which reads the timeout to fill its dialog, Range asks the unit for
    // nothing before opening, so a Cancel leaves the log empty.
    EXPECT_TRUE(unit.calls.isEmpty());
    EXPECT_TRUE(view.ticking());
}


// --- Both Setup items: only -1 counts as OK ----------------------------------------

struct OutcomeCase {
    const char* name;
    qint16 flgStatus;
    bool acted;
};

class SetupOutcome : public Setup, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(SetupOutcome, EnvActsOnlyOnMinusOne) {
    const qint16 flg = GetParam().flgStatus;
    view.onShowSetEnv = [flg](SetEnvFields& d) {
        d.mHostIP = QStringLiteral("127.0.0.1");
        d.mFlgStatus = flg;
    };
    setup.mnuSetupEnv_Click(setEnv);
    // Without an OK the log still holds the timeout read, because that happens before the dialog
    // is shown.
    EXPECT_EQ(unit.calls, GetParam().acted ? okCalls("5000", "127.0.0.1", "20000")
                                           : QStringList{QStringLiteral("TimeOut")});
    EXPECT_EQ(env.gHostIP, GetParam().acted ? QStringLiteral("127.0.0.1") : QStringLiteral("192.168.0.200"));
}

TEST_P(SetupOutcome, RangeActsOnlyOnMinusOne) {
    const qint16 flg = GetParam().flgStatus;
    view.onShowSetRange = [flg](SetRangeFields& d) {
        setCodes(d, {1, 0, 0, 0, 0, 0, 0, -1});
        d.mFlgStatus = flg;
    };
    setup.mnuSetupRange_Click(setRange);
    EXPECT_EQ(unit.calls, GetParam().acted ? QStringList{QStringLiteral("SetAinRange(1,0,0,0,0,0,0,-1)")}
                                           : QStringList{});
}

// The rows 1 and -2 rule out looser tests: neither "not zero" nor "negative" may be taken as OK.
INSTANTIATE_TEST_SUITE_P(Table, SetupOutcome,
                         testing::Values(OutcomeCase{"MinusOne", -1, true}, OutcomeCase{"Zero", 0, false},
                                         OutcomeCase{"One", 1, false}, OutcomeCase{"MinusTwo", -2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A change of unit ----------------------------------------------------------

QStringList staleness(const FakeMainView& view, Staleness why) {
    // Lists the readouts in the given state as group name plus index, walking Ain, then Bi, then
    // Bo. The order is fixed so that results can be compared directly with AllSixteen.
    QStringList names;
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
        for (int i = 0; i < readoutCount(g); ++i)
            if (view.readoutStaleness(g, i) == why)
                names << QString::fromLatin1(readoutName(g)) + QString::number(i);
    return names;
}

// Must follow the order in which staleness walks the groups: eight Ain, four Bi, four Bo.
const QStringList AllSixteen = {"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7",
                                "Bi0",  "Bi1",  "Bi2",  "Bi3",  "Bo0",  "Bo1",  "Bo2",  "Bo3"};

struct ChangeCase {
    const char* name;
    QString host;
    qint32 port;
    bool greyed;
    QString event;  // in the history; "" none
};

class ChangeOfUnit : public Setup, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeOfUnit, GreysEveryReadoutAtOnceKeepingTheTexts) {
    // Makes each readout Fresh first; otherwise the greying checked below could not be told from a
    // readout that was never filled.
    acquisition.getTALVEX28condition();  // all sixteen fresh
    ASSERT_EQ(staleness(view, Staleness::Fresh), AllSixteen);
    // A copy of the view from before the change, used later to show that greying alters the
    // marking but not the texts.
    const FakeMainView before = view;
    unit.calls.clear();
    QStringList greyAtFirstWrite;
    // Takes its sample at the first write to the control. All sixteen must already be marked by
    // then, so no old value can look current while the new connection is being set up.
    unit.answerWith(QStringLiteral("setTimeOut"), [&] {
        greyAtFirstWrite = staleness(view, Staleness::OtherUnit);
        return QVariant();
    });
    // Moves the clock on from the acquisition, so the 10:41:00 stamp of the history entry belongs
    // to the change itself.
    clock.advance(60);
    pressOk([&](SetEnvFields& d) {
        d.mHostIP = GetParam().host;
        d.mRemotePort = GetParam().port;
    });
    setup.mnuSetupEnv_Click(setEnv);

    const QStringList expected = GetParam().greyed ? AllSixteen : QStringList();
    EXPECT_EQ(greyAtFirstWrite, expected);
    EXPECT_EQ(staleness(view, Staleness::OtherUnit), expected);
    EXPECT_EQ(view.ain, before.ain);
    EXPECT_EQ(view.bi, before.bi);
    EXPECT_EQ(view.bo, before.bo);
    EXPECT_EQ(unit.calls, okCalls("5000", GetParam().host, QString::number(GetParam().port)));
    const QString event = GetParam().event.isEmpty() ? QString() : "2026-12-31 10:41:00 " + GetParam().event;
    EXPECT_EQ(view.statusHistory.contains(event), !event.isEmpty()) << view.statusHistory.join('\n').toStdString();
}

// A different host or port alone is enough to count as another unit, while the same pair greys
// nothing although it is written again. The history shows both ends as host:port. An IPv6 host is
// put in brackets there, [::1]:20000, to keep its colons apart from the port, but setRemoteHost
// still receives the plain ::1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeOfUnit,
    testing::Values(ChangeCase{"SameUnit", "192.168.0.200", 20000, false, ""},
                    ChangeCase{"AnotherPort", "192.168.0.200", 20001, true,
                               "接続先を変更しました：192.168.0.200:20000 → 192.168.0.200:20001"},
                    ChangeCase{"AnotherHost", "127.0.0.1", 20000, true,
                               "接続先を変更しました：192.168.0.200:20000 → 127.0.0.1:20000"},
                    ChangeCase{"IPv6Host", "::1", 20000, true,
                               "接続先を変更しました：192.168.0.200:20000 → [::1]:20000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Grey until an acquisition of the new unit refreshes it: what the next run
// cannot read stays marked as the old unit's.
TEST_F(Setup, OnlyAnAcquisitionOfTheNewUnitRefreshes) {
    acquisition.getTALVEX28condition();
    pressOk([](SetEnvFields& d) { d.mRemotePort = 20002; });
    setup.mnuSetupEnv_Click(setEnv);
    ASSERT_EQ(staleness(view, Staleness::OtherUnit), AllSixteen);

    unit.answer(QStringLiteral("GetAin"), 0);  // busy: no analog values
    // Fails a single output bit. Together with the busy analog answer, 8 + 1 = 9 readouts keep the
    // old unit's mark and the other seven are refreshed, so one failed read does not hold back its
    // neighbours.
    unit.fail(QStringLiteral("BoVal(2)"), err::Timeout, QStringLiteral("応答なし"));
    // Gives this run a time of its own, so the refresh time checked below cannot stem from the
    // first acquisition.
    clock.advance(3);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(staleness(view, Staleness::OtherUnit),
              (QStringList{"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7", "Bo2"}));
    EXPECT_EQ(view.refreshedAt.value({Readout::Bi, 0}), clock.at);

    // Removes both scripted obstacles; the next acquisition then reaches the nine that were left
    // behind.
    unit.clearScript();
    acquisition.getTALVEX28condition();
    EXPECT_EQ(staleness(view, Staleness::Fresh), AllSixteen);
}

// --- Which thread each step is for -------------------------------------------

// The window runs the unit steps on the unit's thread and the window steps
// on its own: a window step must never call the unit or write what the
// unit's thread answers from its copy, and a unit step must never show a
// dialog or touch the timer. Run here step by step over two views.
struct SidesCase {
    const char* name;
    bool range;     // Setup > Range, else Setup > Environment
    bool ok;
    bool failAll;   // every unit call raises
    // The expected side of each step, in running order.
    QStringList sides;
};

class SetupSides : public testing::TestWithParam<SidesCase> {
protected:
    FakeUnitControl unit;
    FakeMainView window;    // dialogs, timer
    FakeMainView unitView;  // what the status line and readouts go to
    ManualClock clock;
    // The status line and the acquisition write to unitView, while polling drives the timer of
    // window. With two separate views, a step that touches the wrong side leaves a trace in the
    // wrong event list.
    StatusLine status{unitView, unit, clock};
    EnvSettings env{QStringLiteral("192.168.0.200"), 20000, 3, 5000};
    StatusAcquisition acquisition{unit, unitView, status};
    Polling polling{window, acquisition, env};
    SetupSequences setup{unit, window, unitView, status, polling, env};
    SetEnvFields setEnv;
    SetRangeFields setRange;
};

TEST_P(SetupSides, EachStepKeepsToItsSide) {
    const SidesCase& c = GetParam();
    // Polling must be on at the start, or the final check that the timer ticks again would have
    // nothing to resume.
    polling.mnuSetupTimer_Click();
    // Both copies start Fresh, so the marks compared at the end show which of the two was greyed.
    unitView.ainState[0] = window.ainState[0] = Staleness::Fresh;
    const qint16 flag = c.ok ? -1 : 0;
    window.onShowSetEnv = [&](SetEnvFields& d) {
        d.mRemotePort = 20001;  // another unit: every readout greyed
        d.mFlgStatus = flag;
    };
    window.onShowSetRange = [&](SetRangeFields& d) { d.mFlgStatus = flag; };
    if (c.failAll)
        unit.failEverything(err::Timeout);

    // Without the _Click ending, these methods return the sequence as a list of steps and leave
    // the running to the caller. That lets the test take a snapshot of the logs around each step.
    const Operation op = c.range ? setup.mnuSetupRange(setRange) : setup.mnuSetupEnv(setEnv);
    QStringList sides;
    for (const Step& step : op.steps) {
        const bool onUnit = step.side == Step::Side::Unit;
        sides << (onUnit ? QStringLiteral("unit") : QStringLiteral("window"));
        const QStringList callsBefore = unit.calls;
        const QStringList windowBefore = window.events;
        const QStringList unitViewBefore = unitView.events;
        step.run();
        // A unit step may not add to the window's events; a window step may not add a unit call or
        // an event in unitView. The number streamed on failure is the position of the step,
        // counted from 1.
        if (onUnit) {
            EXPECT_EQ(window.events, windowBefore) << sides.size();
        } else {
            EXPECT_EQ(unit.calls, callsBefore) << sides.size();
            EXPECT_EQ(unitView.events, unitViewBefore) << sides.size();
        }
    }
    EXPECT_EQ(sides, c.sides);
    // The frame as a whole, as when run inline.
    EXPECT_TRUE(window.ticking());
    EXPECT_FALSE(window.setEnvLoaded || window.setRangeLoaded);
    // Only a cancelled Range makes no unit call at all; a cancelled Environment has still read the
    // timeout.
    EXPECT_EQ(unit.calls.isEmpty(), c.range && !c.ok);
    // The greying of a change of unit is the unit's side's, the copy's.
    const bool greyed = !c.range && c.ok;
    EXPECT_EQ(unitView.readoutStaleness(Readout::Ain, 0) == Staleness::OtherUnit, greyed);
    EXPECT_EQ(window.readoutStaleness(Readout::Ain, 0), Staleness::Fresh);
}

// The list is the same for OK, Cancel and failure, because it is built before the dialog has been
// shown; a step decides when it runs whether there is anything to do. Environment has two steps
// more than Range because the timeout must be read on the unit's side before the window can open
// the dialog.
const QStringList EnvSides = {"window", "unit", "window", "unit", "window"};
const QStringList RangeSides = {"window", "unit", "window"};

INSTANTIATE_TEST_SUITE_P(Table, SetupSides,
                         testing::Values(SidesCase{"EnvOk", false, true, false, EnvSides},
                                         SidesCase{"EnvCancel", false, false, false, EnvSides},
                                         SidesCase{"EnvOkEveryCallFails", false, true, true, EnvSides},
                                         SidesCase{"RangeOk", true, true, false, RangeSides},
                                         SidesCase{"RangeCancel", true, false, false, RangeSides},
                                         SidesCase{"RangeOkEveryCallFails", true, true, true, RangeSides}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
