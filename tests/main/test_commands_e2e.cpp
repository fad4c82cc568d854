// The relay buttons, the calibration button and the two Setup items in the
// real window, with the Modbus control against the in-process simulator on
// an ephemeral loopback port.
#include "tests/main/support/WindowOnSimulator.h"
#include "tests/support/UntilIdle.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/dialogs/SetRangeWindow.h"

#include <QAction>
#include <functional>
#include <memory>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace talvex;

namespace {

// Tests compare this line whole, spacing included.
const QString ConnectLine = QStringLiteral("CONNECT TALVEX28   TALVEX28  Rev.1.00  シミュレータ");

QStringList texts(const std::array<ReadoutLabel*, 4>& labels) {
    QStringList t;
    for (QLabel* l : labels)
        t << l->text();
    return t;
}

// Runs `act` on the dialog window once it is up inside its modal loop (the
// window opens it when the operation gets there, after a unit step); a
// window left open is hidden so that the test cannot hang.
template <class Form, class Act>
void inDialog(Form& form, Act act) {
    // The function has to reschedule itself, so it holds a weak pointer to itself; a strong one
    // would form a cycle and never be freed. The pending timer carries the strong reference, so
    // the function lives exactly as long as a look is due or running.
    auto look = std::make_shared<std::function<void()>>();
    *look = [&form, act, weak = std::weak_ptr(look)] {
        // Looks again every 10 ms until the window is visible. The form is captured by reference
        // and must outlive these retries.
        auto* w = form.window();
        if (!w || !w->isVisible()) {
            if (auto again = weak.lock())
                QTimer::singleShot(10, [again] { (*again)(); });
            return;
        }
        if (QTest::qWaitForWindowExposed(w))
            act(*w);
        // The window is asked for again because `act` may have ended the dialog, which can leave
        // `w` dangling. QFAIL returns from this lambda only, so hiding the window first is what
        // lets the modal loop, and with it the test, go on.
        if (form.window() && form.window()->isVisible()) {
            form.window()->hide();
            QFAIL("the dialog stayed open");
        }
    };
    // The first look waits for the event loop, so call inDialog before triggering the menu item:
    // the trigger may block in the modal loop, and the look then runs inside it.
    QTimer::singleShot(0, [look] { (*look)(); });
}

// Ends the dialog `how` ("ok", "cancel" or "close", the close box) once it
// is up, and notes whether polling was still held off when its window went.
template <class Form>
void endDialog(Form& form, const QString& how, const QTimer& timer, bool& tornDown, bool& heldOff) {
    // The flags and the timer are captured by reference and must stay alive until the window is
    // destroyed. The timer is sampled in the destroyed signal, that is, at the moment of teardown.
    // If that signal never comes, both flags keep the caller's initial values, so check tornDown
    // as well as heldOff.
    inDialog(form, [how, &timer, &tornDown, &heldOff](auto& d) {
        QObject::connect(&d, &QObject::destroyed, [&timer, &tornDown, &heldOff] {
            tornDown = true;
            heldOff = !timer.isActive();
        });
        if (how == QLatin1String("ok"))
            d.cmdOk->click();
        else if (how == QLatin1String("cancel"))
            d.cmdCansel->click();
        else
            d.close();
    });
}

}  // namespace

// Every test gets its own simulator and window from init(), so relay states, channel codes and
// settings do not carry over. The usual step is a click or a menu trigger followed by untilIdle(),
// since the window's work may still be running when the click returns.
class TestCommandsE2E : public QObject, WindowOnSimulator {
    Q_OBJECT

private slots:
    void init() {
        SimOptions o;
        // Long enough that the clicks made during a calibration fall inside it, short enough to be
        // waited out within the 5 s limit further down.
        o.calibrationMs = 1500;
        QVERIFY(openWindow(o, 3, 2000));
    }

    void cleanup() { closeWindow(); }

    void relayPressSwitchesTheUnitsRelayAndShowsIt() {
        // Relay 3 is switched in the simulator behind the window's back. Its label can show ON
        // after the press on relay 1 only because the press reads the relays back.
        sim_->setRelay(3, true);
        // Counting restarts here so that the two transactions expected below belong to this press
        // alone.
        sim_->resetCounters();
        QTest::mouseClick(w_->cmdBoOn[1], Qt::LeftButton);
        untilIdle(*w_);
        QVERIFY(sim_->relay(1));
        QVERIFY(sim_->relay(3));  // left as it was
        QVERIFY(!sim_->relay(0));
        QCOMPARE(texts(w_->lblBoVal), QStringList({"OFF", "ON", "OFF", "ON"}));
        QVERIFY(w_->statusText().isEmpty());  // a clean press writes nothing
        QCOMPARE(sim_->transactions(), std::uint64_t(2));  // the write and one read-back

        QTest::mouseClick(w_->cmdBoOff[3], Qt::LeftButton);

        untilIdle(*w_);
        QVERIFY(!sim_->relay(3));
        QVERIFY(sim_->relay(1));
        QCOMPARE(texts(w_->lblBoVal), QStringList({"OFF", "ON", "OFF", "OFF"}));
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    // Two rows for each of the four channels, eight in all.
    void everyRelayButtonSwitchesItsOwnRelay_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("index");
        for (int k = 0; k < 4; ++k) {
            QTest::addRow("ON under Ch.%d", k + 1) << true << k;
            QTest::addRow("OFF under Ch.%d", k + 1) << false << k;
        }
    }

    void everyRelayButtonSwitchesItsOwnRelay() {
        QFETCH(bool, on);
        QFETCH(int, index);
        // A mixed pattern, so that some rows press a button whose relay is already in that state.
        // ON under Ch.2 (index 1) must give ON, ON, OFF, ON; ON under Ch.1 must leave everything
        // as it was.
        const bool before[4] = {true, false, false, true};
        QStringList shown;
        for (int ch = 0; ch < 4; ++ch) {
            sim_->setRelay(ch, before[ch]);
            const bool expected = ch == index ? on : before[ch];
            shown << (expected ? QStringLiteral("ON") : QStringLiteral("OFF"));
        }
        QTest::mouseClick(on ? w_->cmdBoOn[index] : w_->cmdBoOff[index], Qt::LeftButton);
        untilIdle(*w_);
        for (int ch = 0; ch < 4; ++ch)
            QCOMPARE(sim_->relay(ch), ch == index ? on : before[ch]);
        QCOMPARE(texts(w_->lblBoVal), shown);
    }

    void relayPressWithTheUnitGoneIsReported() {
        sim_->stop();
        QTest::mouseClick(w_->cmdBoOn[0], Qt::LeftButton);
        untilIdle(*w_);
        QVERIFY(w_->statusText().startsWith(QStringLiteral("エラー：'")));
        // The labels have been blank since loading, and a failed press must not fill them with
        // guessed states.
        QCOMPARE(texts(w_->lblBoVal), QStringList({"", "", "", ""}));
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void calibrationMakesAcquisitionsBusyUntilItEnds() {
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        // The connection line is put up first, so that the check after the calibration click can
        // see that a start leaves it alone.
        QCOMPARE(w_->statusText(), ConnectLine);

        QTest::mouseClick(w_->cmdCal, Qt::LeftButton);

        untilIdle(*w_);
        QVERIFY(sim_->calibrating());
        QCOMPARE(w_->statusText(), ConnectLine);  // started: nothing shown
        QVERIFY(w_->cmdCal->isEnabled());
        QVERIFY(!QGuiApplication::overrideCursor());

        // A second request while it runs is refused as busy.
        QTest::mouseClick(w_->cmdCal, Qt::LeftButton);
        untilIdle(*w_);
        QCOMPARE(w_->statusText(), QStringLiteral("busy"));

        // The input changes during the calibration, so that a reading slipping through would be
        // visible: 1234567 may appear only in the acquisition made after the calibration has
        // ended.
        sim_->setAnalogValue(0, 1234567);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QVERIFY(sim_->calibrating());  // 1.5 s: far longer than three clicks
        QCOMPARE(w_->statusText(), QStringLiteral("busy"));
        QVERIFY(w_->lblAinVal[0]->text() != QStringLiteral("1234567"));
        QTRY_VERIFY_WITH_TIMEOUT(!sim_->calibrating(), 5000);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QCOMPARE(w_->statusText(), ConnectLine);
        QCOMPARE(w_->lblAinVal[0]->text(), QStringLiteral("1234567"));
    }

    void rangeOkLandsInTheUnitAndChangesWhatItReads() {
        // A non-zero reading first, so that the 0 at the end shows that the channel is no longer
        // measured and not merely that its input was 0.
        sim_->setAnalogValue(3, 1500000);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QCOMPARE(w_->lblAinVal[3]->text(), QStringLiteral("1500000"));

        inDialog(w_->frmSetRange(), [](SetRangeWindow& d) {
            d.cboRange[1]->setCurrentIndex(1);  // －２．５～＋２．５Ｖ
            d.cboRate[1]->setCurrentIndex(1);   // ３．７６Hz
            QTest::mouseClick(d.chkMeasure[3], Qt::LeftButton);
            QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        });
        w_->mnuSetupRange->trigger();
        untilIdle(*w_);

        // Channel 1 carries both list choices in one code, channel 3 was switched off by its check
        // box, and channel 0, untouched in the dialog, keeps its code.
        QCOMPARE(sim_->channelCode(1), std::int16_t(0x201));
        QCOMPARE(sim_->channelCode(3), std::int16_t(-1));
        QCOMPARE(sim_->channelCode(0), std::int16_t(0));
        QCOMPARE(w_->frmSetRange().window(), nullptr);
        QCOMPARE(w_->statusText(), ConnectLine);  // accepted: nothing shown

        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);

        untilIdle(*w_);
        QCOMPARE(w_->lblAinVal[3]->text(), QStringLiteral("0"));  // no longer measured
    }

    void rangeRefusedWhileCalibratingShowsBusy() {
        // A minute, so that the calibration cannot end while the dialog is being handled.
        sim_->setCalibrationMs(60000);
        sim_->startCalibration();
        inDialog(w_->frmSetRange(), [](SetRangeWindow& d) {
            QTest::mouseClick(d.chkMeasure[0], Qt::LeftButton);
            QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        });
        w_->mnuSetupRange->trigger();
        untilIdle(*w_);
        QCOMPARE(w_->statusText(), QStringLiteral("busy"));
        QCOMPARE(sim_->channelCode(0), std::int16_t(0));  // refused: still measured
    }

    void environmentOkReconnectsAndTimeoutIsReadBack() {
        // Polling has to be on beforehand for the later checks to show that it comes back after
        // the dialog.
        w_->mnuSetupTimer->trigger();  // polling on
        QVERIFY(w_->timerChecked());
        inDialog(setEnv_, [](SetEnvWindow& d) {
            QCOMPARE(d.txtTimeOut->text(), QStringLiteral("2000"));
            d.txtTimeOut->setText(QStringLiteral("8000"));
            d.txtInterval->setText(QStringLiteral("10"));
            // Return in the host field must act as OK; the new interval in env_ below depends on
            // it.
            QTest::keyClick(d.txtRmtHost, Qt::Key_Return);
        });
        w_->mnuSetupEnv->trigger();
        untilIdle(*w_);
        QCOMPARE(w_->statusText(), ConnectLine);
        // The new interval is in env_ at once and becomes 10 * 1000 = 10000 ms on the timer. The
        // new timeout is not in gTimeOut here; it shows when the dialog is opened again.
        QCOMPARE(env_.gInterval, qint16(10));
        QCOMPARE(env_.gTimeOut, qint32(2000));
        QVERIFY(w_->timerChecked());
        QCOMPARE(w_->tmrDateGet().interval(), 10000);
        QVERIFY(w_->tmrDateGet().isActive());
        QCOMPARE(setEnv_.window(), nullptr);

        inDialog(setEnv_, [](SetEnvWindow& d) {
            QCOMPARE(d.txtTimeOut->text(), QStringLiteral("8000"));
            QTest::keyClick(d.txtRmtHost, Qt::Key_Escape);
        });
        w_->mnuSetupEnv->trigger();
        untilIdle(*w_);
        // Escape counts as a cancel: the status is 0 and the interval accepted earlier stays in
        // force.
        QCOMPARE(setEnv_.mFlgStatus, qint16(0));
        QCOMPARE(w_->tmrDateGet().interval(), 10000);
    }

    // Two dialogs times three ways of ending them, six rows.
    void setupDialogTornDownBeforePollingResumes_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("how");
        for (const char* item : {"env", "range"})
            for (const char* how : {"ok", "cancel", "close"})
                QTest::addRow("%s %s", item, how) << QString::fromLatin1(item) << QString::fromLatin1(how);
    }

    void setupDialogTornDownBeforePollingResumes() {
        QFETCH(QString, item);
        QFETCH(QString, how);
        // Without running polling the timer would be inactive anyway and heldOff would prove
        // nothing.
        w_->mnuSetupTimer->trigger();  // polling on
        QVERIFY(w_->tmrDateGet().isActive());
        bool tornDown = false;
        bool heldOff = false;
        if (item == QLatin1String("env")) {
            endDialog(setEnv_, how, w_->tmrDateGet(), tornDown, heldOff);
            w_->mnuSetupEnv->trigger();
            untilIdle(*w_);
        } else {
            endDialog(w_->frmSetRange(), how, w_->tmrDateGet(), tornDown, heldOff);
            w_->mnuSetupRange->trigger();
            untilIdle(*w_);
        }
        QVERIFY(tornDown);
        QVERIFY(heldOff);
        QVERIFY(w_->timerChecked());
        QVERIFY(w_->tmrDateGet().isActive());
    }

    void environmentPointingNowhereIsReportedAndPollingResumes() {
        w_->mnuSetupTimer->trigger();
        SimOptions o;
        // Port 0 lets the system pick a free port, whose number is read while the simulator
        // listens and used after it has stopped.
        o.port = 0;
        UnitSimulator other(o);
        other.start();
        const quint16 unused = other.port();
        other.stop();  // a port nobody listens on
        inDialog(setEnv_, [unused](SetEnvWindow& d) {
            d.txtRmtPort->setText(QString::number(unused));
            // A short timeout bounds the wait should the connection attempt get no answer.
            d.txtTimeOut->setText(QStringLiteral("500"));
            d.cmdOk->click();
        });
        w_->mnuSetupEnv->trigger();
        untilIdle(*w_);
        QVERIFY2(w_->statusText().startsWith(QStringLiteral("エラー：'")), qPrintable(w_->statusText()));
        // The new port stays in the settings even though connecting to it failed.
        QCOMPARE(env_.gRemotePort, qint32(unused));
        QVERIFY(w_->timerChecked());
        QVERIFY(w_->tmrDateGet().isActive());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(TestCommandsE2E)
#include "test_commands_e2e.moc"
