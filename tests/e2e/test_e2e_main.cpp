// The main window, the Modbus unit control and the simulator, in one
// process over 127.0.0.1.
#include "core/UnitError.h"
#include "tests/main/support/WindowOnSimulator.h"
#include "tests/support/TimersDue.h"
#include "ui/common/Fonts.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace talvex;

// Each test gets a newly opened window and simulator, presses the window's controls and compares
// its labels with what the simulator was given. QObject has to be the first base for moc. The
// analog values include negative ones and ones beyond 16 bits, such as 1234567, so a lost sign or
// a truncated word would show.
class TestE2eMain : public QObject, WindowOnSimulator {
    Q_OBJECT

    const std::array<std::int32_t, 8> analog_{-250, 40000, 0, 1234567, -2500000, 2500000, 7, -1};

private slots:
    void initTestCase() { registerFontSubstitutions(); }

    // Relay 1 is switched on only after the window is open, so the ON expected for it later has to
    // come from an acquisition.
    void init() {
        SimOptions o;
        for (int i = 0; i < 8; ++i)
            o.analog[i] = analog_[i];
        o.contacts = {true, false, true, false};
        QVERIFY(openWindow(o, 1, 1000));
        sim_->setRelay(1, true);  // loading the window does not read it
    }

    void cleanup() { closeWindow(); }

    void loadingTalksToNobody() {
        QCOMPARE(sim_->connectionsAccepted(), std::uint64_t(0));
        QVERIFY(w_->statusText().isEmpty());
    }

    void acquireShowsTheSimulatorsValues() {
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        // The click only starts the acquisition; the labels are not settled until the window is
        // idle again.
        untilIdle(*w_);

        QCOMPARE(w_->statusText(), QStringLiteral("CONNECT TALVEX28   TALVEX28  Rev.1.00  シミュレータ"));
        const char* contacts[] = {"ON", "OFF", "ON", "OFF"};
        const char* relays[] = {"OFF", "ON", "OFF", "OFF"};
        for (int k = 0; k < 4; ++k) {
            QCOMPARE(w_->lblBiVal[k]->text(), QString::fromLatin1(contacts[k]));
            QCOMPARE(w_->lblBoVal[k]->text(), QString::fromLatin1(relays[k]));
        }
        for (int i = 0; i < 8; ++i)
            QCOMPARE(w_->lblAinVal[i]->text(), QString::number(analog_[i]));
        QVERIFY(w_->cmdGet->isEnabled());
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    // The first acquisition puts -250 in the label. The value then becomes 999 and is marked
    // invalid, so a label that still reads -250 proves that the busy answer did not overwrite it.
    void calibratingUnitShowsBusyAndKeepsTheAnalogValues() {
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        sim_->setAnalogValue(0, 999);
        sim_->setAnalogValid(false);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QCOMPARE(w_->statusText(), QStringLiteral("busy"));
        QCOMPARE(w_->lblAinVal[0]->text(), QStringLiteral("-250"));
    }

    // Nothing has been acquired before the refusal, so the value label must still be empty. The
    // button and cursor must recover as well, or the user could not try again.
    void unitThatRefusesShowsAnErrorLine() {
        sim_->setRefuseConnections(true);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QVERIFY2(w_->statusText().startsWith(QStringLiteral("エラー：'")), qPrintable(w_->statusText()));
        QVERIFY(w_->lblAinVal[0]->text().isEmpty());
        QVERIFY(w_->cmdGet->isEnabled());
        QVERIFY(!QGuiApplication::overrideCursor());

        // The next press reconnects and shows the unit.
        sim_->setRefuseConnections(false);
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QVERIFY2(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")), qPrintable(w_->statusText()));
        QCOMPARE(w_->lblAinVal[0]->text(), QStringLiteral("-250"));
    }

    void pollingRunsAcquisitionsAndStopsWhenSwitchedOff() {
        w_->mnuSetupTimer->trigger();
        QVERIFY(w_->mnuSetupTimer->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(w_->lblAinVal[3]->text(), QStringLiteral("1234567"), 5000);

        // Changing values while polling runs proves that a further acquisition took place and not
        // just the first.
        sim_->setAnalogValue(3, 42);
        sim_->setContactInput(1, true);
        QTRY_COMPARE_WITH_TIMEOUT(w_->lblAinVal[3]->text(), QStringLiteral("42"), 5000);
        QTRY_COMPARE(w_->lblBiVal[1]->text(), QStringLiteral("ON"));
        QVERIFY(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")));

        w_->mnuSetupTimer->trigger();
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        untilIdle(*w_);  // an acquisition under way at the switch-off ends
        // The count is taken only after the window is idle, as a running acquisition would still
        // add transactions to it.
        const std::uint64_t before = sim_->transactions();
        QVERIFY(runTimersDueWithin(1000));  // the next tick, had it not stopped
        QCOMPARE(sim_->transactions(), before);
    }
};

QTEST_MAIN(TestE2eMain)
#include "test_e2e_main.moc"
