// The main window while a unit is slow, offscreen: its calls are held by a
// latch on the unit's thread while the test works the window. It repaints
// and takes keys meanwhile, presses wait their turn in the order made, a
// tick leaves at most one acquisition waiting, Setup > Environment keeps
// its order with the rest, and a close ends a held call at once. No
// wall-clock time enters a check.
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "tests/support/CallLatch.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/UntilIdle.h"
#include "tests/support/WhileShowing.h"
#include "ui/common/Fonts.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/dialogs/SetRangeWindow.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace talvex;

namespace {

// The calls that a press or tick starts with, as the log shows them.
const QStringList Starts = {"GetBin", "Calibrate", "SetBo(1,-1,-1,-1)", "SetBo(-1,-1,1,-1)", "SetBo(0,-1,-1,-1)",
                            "SetBo(-1,0,-1,-1)", "TimeOut", "SetAinRange(0,0,0,0,0,0,0,0)"};

QStringList startsIn(const QStringList& calls) {
    QStringList s;
    for (const QString& c : calls)
        if (Starts.contains(c))
            s << c;
    return s;
}

}  // namespace

class TestWindowSlowUnit : public QObject {
    Q_OBJECT

    EnvSettings env_;
    FrmSetEnv setEnv_;
    FakeUnitControl* unit_ = nullptr;  // owned by the window
    std::unique_ptr<CallLatch> latch_;
    std::unique_ptr<FrmMain> w_;

    // Holds the call `call` on the unit's thread until the latch opens.
    void hold(const QString& call, QVariant answer = -1) { unit_->answerWith(call, latch_->holding(answer)); }

    // Runs the window's thread through what is pending now, with no wait.
    static void turn() {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    }

    QPushButton* button(const QString& name) const { return w_->findChild<QPushButton*>(name); }

private slots:
    void initTestCase() { registerFontSubstitutions(); }

    void init() {
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), 20001, 3, 4000};
        auto unit = std::make_unique<FakeUnitControl>();
        unit_ = unit.get();
        latch_ = std::make_unique<CallLatch>();
        unit_->onCancel = [latch = latch_.get()] { latch->cancel(); };
        w_ = std::make_unique<FrmMain>(std::move(unit), env_, setEnv_);
        untilIdle(*w_);  // loading
        w_->show();
        QApplication::setActiveWindow(w_.get());
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
        unit_->calls.clear();
    }

    void cleanup() {
        if (latch_)
            latch_->open();
        w_.reset();
        latch_.reset();
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    // While 状態取得 waits for the unit: a posted event and a repaint run,
    // the wait cursor shows, the button is disabled, and Tab moves the focus
    // at once, where it stays after the run.
    void windowLivesWhileTheUnitIsSlow() {
        hold(QStringLiteral("GetBin"));
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);
        QTest::keyClick(w_->cmdGet, Qt::Key_Space);
        latch_->waitForCalls();
        turn();  // the run's start, sent before the call

        bool posted = false;
        QTimer::singleShot(0, [&] { posted = true; });
        turn();
        QVERIFY(posted);
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QVERIFY(!w_->cmdGet->isAvailable());  // greyed

        QWidget* before = QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != before);
        QWidget* chosen = QApplication::focusWidget();
        QCOMPARE(unit_->callLog(), QStringList{"GetBin"});  // nothing ran behind the held call

        latch_->open();
        untilIdle(*w_);
        QCOMPARE(unit_->calls.size(), 21);
        QVERIFY(w_->cmdGet->isAvailable());
        QVERIFY(!QGuiApplication::overrideCursor());
        QCOMPARE(QApplication::focusWidget(), chosen);  // the operator's choice, not taken back
        QVERIFY(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")));
    }

    // Without a key meanwhile the focus stays on the button pressed, greyed
    // while the unit holds the call, as when the run held the window.
    void focusStaysWhenNotMovedMeanwhile() {
        hold(QStringLiteral("GetBin"));
        QTest::keyClick(w_->cmdGet, Qt::Key_Space);
        latch_->waitForCalls();
        turn();
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);
        QVERIFY(!w_->cmdGet->isAvailable());
        latch_->open();
        untilIdle(*w_);
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);
        QVERIFY(w_->cmdGet->isAvailable());
    }

    void pressesDuringARunRunAfterItInOrder_data() {
        QTest::addColumn<QStringList>("pressed");  // buttons, after 状態取得 whose GetBin is held
        QTest::addColumn<QStringList>("started");  // the calls each started with, in order
        QTest::newRow("a relay") << QStringList{"cmdBoOn0"} << QStringList{"GetBin", "SetBo(1,-1,-1,-1)"};
        QTest::newRow("three commands")
            << QStringList{"cmdBoOn2", "cmdCal", "cmdBoOff0"}
            << QStringList{"GetBin", "SetBo(-1,-1,1,-1)", "Calibrate", "SetBo(0,-1,-1,-1)"};
        QTest::newRow("the same button twice")
            << QStringList{"cmdBoOff1", "cmdBoOff1"} << QStringList{"GetBin", "SetBo(-1,0,-1,-1)", "SetBo(-1,0,-1,-1)"};
        QTest::newRow("Setup > Range, then a relay")
            << QStringList{"mnuSetupRange", "cmdBoOn0"}
            << QStringList{"GetBin", "SetAinRange(0,0,0,0,0,0,0,0)", "SetBo(1,-1,-1,-1)"};
    }

    void pressesDuringARunRunAfterItInOrder() {
        QFETCH(QStringList, pressed);
        QFETCH(QStringList, started);
        hold(QStringLiteral("GetBin"));
        w_->cmdGet->click();
        latch_->waitForCalls();
        turn();
        // The range dialog, when its turn comes: OK on the eight codes it has.
        bool rangeShown = false;
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            if (auto* d = w_->frmSetRange().window(); d && d->isVisible()) {
                rangeShown = true;
                d->cmdOk->click();
            }
        });
        look.start(10);
        for (const QString& name : pressed) {
            if (name == QLatin1String("mnuSetupRange")) {
                w_->mnuSetupRange->trigger();
                QVERIFY(!w_->frmSetRange().window());  // not while the acquisition runs
                continue;
            }
            QPushButton* b = button(name);
            QVERIFY(b);
            b->click();
        }
        QCOMPARE(unit_->callLog(), QStringList{"GetBin"});
        latch_->open();
        untilIdle(*w_);
        QCOMPARE(rangeShown, pressed.contains(QStringLiteral("mnuSetupRange")));
        QCOMPARE(startsIn(unit_->calls), started);
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void ticksDuringARunLeaveOneWaiting_data() {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<bool>("switchedOff");  // polling switched off before the unit answers
        QTest::addColumn<int>("acquisitions");  // in all, the held one included
        QTest::newRow("one tick") << 1 << false << 2;
        QTest::newRow("five ticks") << 5 << false << 2;
        QTest::newRow("five ticks, then switched off") << 5 << true << 1;
    }

    // The ticks come from the timer's own handler; its interval is far
    // beyond the test, so the timer adds none.
    void ticksDuringARunLeaveOneWaiting() {
        QFETCH(int, ticks);
        QFETCH(bool, switchedOff);
        QFETCH(int, acquisitions);
        env_.gInterval = 32767;
        w_->mnuSetupTimer->trigger();
        hold(QStringLiteral("GetBin"));
        w_->cmdGet->click();
        latch_->waitForCalls();
        for (int i = 0; i < ticks; ++i)
            w_->polling().tmrDateGet_Timer();
        if (switchedOff)
            w_->mnuSetupTimer->trigger();
        latch_->open();
        untilIdle(*w_);
        QCOMPARE(int(unit_->calls.count(QStringLiteral("GetBin"))), acquisitions);
        QCOMPARE(unit_->calls.size(), 21 * acquisitions);
    }

    // Setup > Environment pressed during an acquisition opens its dialog
    // after it; a press during its unit part waits for that part and for
    // polling to be back.
    void environmentKeepsItsPlaceInTheOrder() {
        env_.gInterval = 32767;        // no tick of the timer's own in the test
        w_->mnuSetupTimer->trigger();  // polling on
        // Scripted before any call runs: the fake's script is no thread's to
        // change while a call reads it.
        CallLatch apply;
        unit_->answerWith(QStringLiteral("GetMachineInfo"), apply.holding(-1));
        hold(QStringLiteral("GetBin"));  // its later calls pass: the latch is open by then
        w_->cmdGet->click();
        latch_->waitForCalls();
        w_->mnuSetupEnv->trigger();
        turn();
        QVERIFY(!setEnv_.window());  // not while the acquisition runs
        QVERIFY(w_->timerChecked());

        bool pressedDuringApply = false;
        whileShowing(
            setEnv_,
            [&](SetEnvWindow& d) {
                QVERIFY(!w_->timerChecked());  // suspended around the dialog
                d.cmdOk->click();
            },
            [&] {
                latch_->open();
                // The dialog comes up and is answered; then the unit part is
                // held at GetMachineInfo while the operator presses 状態取得.
                while (apply.arrived() == 0)
                    turn();
                QVERIFY(!w_->timerChecked());  // not resumed before the unit part ends
                QVERIFY(w_->cmdGet->isEnabled());
                w_->cmdGet->click();
                pressedDuringApply = true;
                apply.open();
                untilIdle(*w_);
            });
        QVERIFY(pressedDuringApply);
        QCOMPARE(startsIn(unit_->calls), (QStringList{"GetBin", "TimeOut", "GetBin"}));
        const qsizetype info = unit_->calls.indexOf(QStringLiteral("GetMachineInfo"));
        QVERIFY(info > unit_->calls.indexOf(QStringLiteral("TimeOut")));
        QVERIFY(info < unit_->calls.lastIndexOf(QStringLiteral("GetBin")));
        QVERIFY(w_->timerChecked());
        QVERIFY(w_->tmrDateGet().isActive());
    }

    void closingWhileACallIsHeldEndsAtOnce_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("close box") << "close";
        QTest::newRow("File > Exit") << "exit";
    }

    // The held call is cancelled, the close returns, and nothing that
    // waited reaches the unit.
    void closingWhileACallIsHeldEndsAtOnce() {
        QFETCH(QString, how);
        hold(QStringLiteral("GetBin"));
        w_->cmdGet->click();
        w_->cmdBoOn[0]->click();  // waits behind it
        latch_->waitForCalls();
        turn();
        QVERIFY(QGuiApplication::overrideCursor());
        QSignalSpy closed(w_.get(), &FrmMain::closed);
        if (how == QLatin1String("exit"))
            w_->mnuFileEnd->trigger();
        else
            QVERIFY(w_->close());
        QCOMPARE(closed.count(), 1);
        QVERIFY(unit_->cancelled());
        QVERIFY(!w_->isVisible());
        QVERIFY(!QGuiApplication::overrideCursor());
        turn();
        QCOMPARE(unit_->callLog(), QStringList{"GetBin"});
        QVERIFY(!QGuiApplication::overrideCursor());
    }
};

QTEST_MAIN(TestWindowSlowUnit)
#include "test_window_slow_unit.moc"
