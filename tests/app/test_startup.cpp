// Start-up through Main with the real connection dialog, offscreen: the
// operator's keys are sent to the dialog once it shows.
#include "app/basTALVEX28_sample01.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/UntilIdle.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace talvex;

namespace {

// Runs `act` on the connection dialog as soon as it is the modal window.
// Gives up after 10 s and cancels whatever is modal, so Main cannot hang.
void whenDialogShows(std::function<void(SetEnvWindow&)> act) {
    // The timer and the clock live on the heap because this function returns before the dialog
    // exists; whichever branch ends the poll frees them. Polling is needed since Main blocks in
    // the modal dialog, whose event loop still delivers timer ticks.
    auto* poll = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(poll, &QTimer::timeout, [poll, clock, act] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<SetEnvWindow*>(modal);
        if (dialog && dialog->isVisible()) {
            // The poll ends before `act` runs, so a tick that arrives while `act` handles events
            // cannot run it twice or touch the deleted clock. The timer is deleted later because
            // this code runs inside its own signal.
            poll->stop();
            poll->deleteLater();
            delete clock;
            act(*dialog);
        } else if (clock->elapsed() > 10000) {
            poll->stop();
            poll->deleteLater();
            delete clock;
            // Hiding a modal QDialog ends its exec() as a rejection, which hands control back to
            // Main. The test then fails on its own checks instead of blocking.
            if (modal)
                modal->hide();
            qWarning("the connection dialog never showed");
        }
    });
    poll->start(10);
}

// Factory for Main that counts the controls it hands out. The returned function keeps `this`, so
// the object must outlive the Main call it is passed to.
struct Counting {
    int created = 0;
    // Not owned: the control belongs to whoever called the factory. The tests read it only inside
    // Main's callback, while the window is open.
    FakeUnitControl* last = nullptr;
    basTALVEX28_sample01::ControlFactory factory() {
        return [this] {
            ++created;
            auto unit = std::make_unique<FakeUnitControl>();
            // Taken before the return moves ownership to the caller; afterwards `unit` no longer
            // gives access to the control.
            last = unit.get();
            return unit;
        };
    }
};

}  // namespace

// The tests that call Main arm whenDialogShows first, because Main does not return until the
// dialog, and the window if one opens, has closed. Checks on the open window therefore sit in the
// callback passed to Main, and checks on what remains come after it.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The factory defaults below must not depend on the caller's shell.
        qunsetenv("TALVEX28_HOST");
        qunsetenv("TALVEX28_PORT");
    }

    void startAddressFromTheEnvironment_data() {
        QTest::addColumn<QString>("host");  // a null string: unset
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("hostOffered");
        QTest::addColumn<qint32>("portOffered");
        QTest::addColumn<bool>("warns");  // of a port it drops
        QTest::newRow("unset") << QString() << QString() << "192.168.0.200" << 20000 << false;
        // Unlike the null strings above, these set both variables to empty text. The result is the
        // same: defaults and no warning.
        QTest::newRow("empty") << "" << "" << "192.168.0.200" << 20000 << false;
        QTest::newRow("both") << "127.0.0.1" << "20123" << "127.0.0.1" << 20123 << false;
        // The blanks around the host are trimmed, and the missing port falls back on its own to
        // 20000.
        QTest::newRow("host only") << " ::1 " << QString() << "::1" << 20000 << false;
        QTest::newRow("port only") << QString() << "502" << "192.168.0.200" << 502 << false;
        QTest::newRow("lowest port") << QString() << "1" << "192.168.0.200" << 1 << false;
        QTest::newRow("highest port") << QString() << "65535" << "192.168.0.200" << 65535 << false;
        QTest::newRow("port 0") << "127.0.0.1" << "0" << "127.0.0.1" << 20000 << true;
        QTest::newRow("port 65536") << QString() << "65536" << "192.168.0.200" << 20000 << true;
        QTest::newRow("port not a number") << QString() << "20a" << "192.168.0.200" << 20000 << true;
    }

    void startAddressFromTheEnvironment() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, hostOffered);
        QFETCH(qint32, portOffered);
        QFETCH(bool, warns);
        QProcessEnvironment environment;
        // Tests for null rather than empty, so that the "empty" row really inserts a variable with
        // no text.
        if (!host.isNull())
            environment.insert(QStringLiteral("TALVEX28_HOST"), host);
        if (!port.isNull())
            environment.insert(QStringLiteral("TALVEX28_PORT"), port);
        // Must be set up before startAddress runs. QtTest fails the row if the announced warning
        // never comes, so this also proves that dropping a port is reported.
        if (warns)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^TALVEX28_PORT=")));
        const auto address = basTALVEX28_sample01::startAddress(environment);
        QCOMPARE(address.host, hostOffered);
        QCOMPARE(address.port, portOffered);
    }

    // What scripts/run relies on: the first dialog offers the variables.
    void firstDialogOffersTheEnvironmentsAddress() {
        qputenv("TALVEX28_HOST", "127.0.0.1");
        qputenv("TALVEX28_PORT", "20123");
        // A failed QCOMPARE returns early from the test, so a guard does the clean-up. Left set,
        // the variables would change the defaults that later tests expect.
        const auto unset = qScopeGuard([] {
            qunsetenv("TALVEX28_HOST");
            qunsetenv("TALVEX28_PORT");
        });
        Counting unit;
        QStringList shown;
        whenDialogShows([&](SetEnvWindow& d) {
            // The fields are read before the click, since OK closes the dialog.
            shown << d.txtRmtHost->text() << d.txtRmtPort->text();
            QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        });
        basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain& w) {
            const auto closer = qScopeGuard([&w] { w.close(); });
            untilIdle(w);  // loading
            // Compares the whole list, so an extra call or another order fails as well: host,
            // port, then the time-out, which is the dialog's default here.
            QCOMPARE(unit.last->calls, QStringList({"setRemoteHost(127.0.0.1)", "setRemotePort(20123)", "setTimeOut(5000)"}));
        });
        // Also catches a dialog that never showed, as the list would then be empty.
        QCOMPARE(shown, QStringList({"127.0.0.1", "20123"}));
    }

    void cancelEndsWithoutWindowOrControl_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Esc") << true;
    }

    void cancelEndsWithoutWindowOrControl() {
        QFETCH(bool, escape);
        Counting unit;
        bool mainShown = false;
        QString hostShown;
        whenDialogShows([&](SetEnvWindow& d) {
            hostShown = d.txtRmtHost->text();
            if (escape)
                QTest::keyClick(&d, Qt::Key_Escape);
            else
                QTest::mouseClick(d.cmdCansel, Qt::LeftButton);
        });

        // Cancelling is a normal end with exit code 0, and the callback for the window is not
        // called.
        QCOMPARE(basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain&) { mainShown = true; }), 0);

        // Proves that the dialog really showed and was cancelled by the test; had the poll given
        // up, this text would be empty.
        QCOMPARE(hostShown, QStringLiteral("192.168.0.200"));
        QCOMPARE(unit.created, 0);
        QVERIFY(!mainShown);
        // topLevelWidgets() lists hidden widgets too, so a main window that was built but not
        // shown is also found.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!qobject_cast<QMainWindow*>(w), "a main window was built");
    }

    void okOnTheDefaultsOpensTheLoadedWindow() {
        Counting unit;
        QStringList shown;
        whenDialogShows([&](SetEnvWindow& d) {
            shown << d.txtRmtHost->text() << d.txtRmtPort->text() << d.txtInterval->text() << d.txtTimeOut->text();
            // Return in the last field has to confirm the dialog just as a click on OK does.
            QTest::keyClick(d.txtTimeOut, Qt::Key_Return);
        });
        // A QCOMPARE or QVERIFY in the callback returns only from the callback. Without this flag,
        // a callback that was never called would skip its checks unnoticed.
        bool looked = false;
        const int rc = basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain& w) {
            const auto closer = qScopeGuard([&w] { w.close(); });  // a failed check must not hang Main
            untilIdle(w);  // loading
            looked = true;
            QVERIFY(w.isVisible());
            QCOMPARE(w.windowTitle(), QStringLiteral("TALVEX28サンプル"));
            for (QLabel* l : w.lblAinVal)
                QVERIFY(l->text().isEmpty());
            for (int k = 0; k < 4; ++k) {
                QVERIFY(w.lblBiVal[k]->text().isEmpty());
                QVERIFY(w.lblBoVal[k]->text().isEmpty());
            }
            QVERIFY(w.statusText().isEmpty());
            // Polling does not start by itself: the menu entry is unchecked and the timer idle
            // until the operator turns it on.
            QVERIFY(!w.mnuSetupTimer->isChecked());
            QVERIFY(!w.tmrDateGet().isActive());
            QCOMPARE(unit.last->calls,
                     QStringList({"setRemoteHost(192.168.0.200)", "setRemotePort(20000)", "setTimeOut(5000)"}));
            // The start-up dialog is torn down before the window opens.
            QVERIFY(!qobject_cast<SetEnvWindow*>(QApplication::activeModalWidget()));
            QVERIFY(!w.frmSetEnv().window());
            QCOMPARE(w.frmSetEnv().mFlgStatus, qint16(-1));
        });
        QCOMPARE(rc, 0);
        QVERIFY(looked);
        QCOMPARE(shown, QStringList({"192.168.0.200", "20000", "3", "5000"}));
        QCOMPARE(unit.created, 1);
        // Read after Main has returned, so the confirmed settings must outlast the window.
        const EnvSettings& env = basTALVEX28_sample01::settings();
        QCOMPARE(env.gHostIP, QStringLiteral("192.168.0.200"));
        QCOMPARE(env.gRemotePort, 20000);
        QCOMPARE(env.gInterval, qint16(3));
        QCOMPARE(env.gTimeOut, 5000);
    }

    void confirmedEntriesReachSettingsAndControl() {
        Counting unit;
        whenDialogShows([&](SetEnvWindow& d) {
            d.txtRmtHost->setText(QStringLiteral("127.0.0.1"));
            d.txtRmtPort->setText(QStringLiteral(" 502 "));
            // Ends up as an interval of 2, in line with rounding a half to the even neighbour. The
            // blanks around the port are dropped, and -1 passes through as a time-out.
            d.txtInterval->setText(QStringLiteral("2.5"));
            d.txtTimeOut->setText(QStringLiteral("-1"));
            QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        });
        basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain& w) {
            const auto closer = qScopeGuard([&w] { w.close(); });
            untilIdle(w);  // loading
            QCOMPARE(unit.last->calls, QStringList({"setRemoteHost(127.0.0.1)", "setRemotePort(502)", "setTimeOut(-1)"}));
        });
        const EnvSettings& env = basTALVEX28_sample01::settings();
        QCOMPARE(env.gHostIP, QStringLiteral("127.0.0.1"));
        QCOMPARE(env.gRemotePort, 502);
        QCOMPARE(env.gInterval, qint16(2));
        QCOMPARE(env.gTimeOut, -1);
    }

    void mainWaitsUntilTheWindowCloses() {
        Counting unit;
        whenDialogShows([](SetEnvWindow& d) { QTest::mouseClick(d.cmdOk, Qt::LeftButton); });
        // QPointer turns null when its object is destroyed, which lets the last check see that the
        // window is gone without touching freed memory.
        QPointer<FrmMain> window;
        bool closedLater = false;  // by the event loop Main waits in
        basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain& w) {
            window = &w;
            // The callback returns at once with the window still open, so the flag can only be set
            // if Main goes on running an event loop for the 300 ms. The window is the timer's
            // context: if it dies early, the shot is dropped and the flag stays false.
            QTimer::singleShot(300, &w, [&] {
                closedLater = true;
                w.close();
            });
        });
        QVERIFY(closedLater);
        QVERIFY(!window);  // gone with Main
    }

    void fileExitWhilePollingEndsAtOnce() {
        Counting unit;
        whenDialogShows([](SetEnvWindow& d) {
            d.txtInterval->setText(QStringLiteral("1"));
            QTest::mouseClick(d.cmdOk, Qt::LeftButton);
        });
        QElapsedTimer clock;
        clock.start();
        // Starts at -1, so a callback that stops early cannot pass for one with no or one
        // acquisition.
        int acquisitions = -1;
        bool timerStopped = false;
        basTALVEX28_sample01::Main(unit.factory(), [&](FrmMain& w) {
            const auto closer = qScopeGuard([&w] { w.close(); });
            // Counts log entries that equal "GetBin" exactly; each acquisition is taken to leave
            // one.
            const auto count = [&] { return int(unit.last->callLog().count(QStringLiteral("GetBin"))); };
            w.mnuSetupTimer->trigger();
            QTRY_VERIFY_WITH_TIMEOUT(count() >= 1, 4000);  // the tick at 1 s
            acquisitions = count();
            w.mnuFileEnd->trigger();
            // Checked without running the event loop in between: the exit entry has to close the
            // window before trigger() returns.
            QVERIFY(!w.isVisible());
            timerStopped = !w.tmrDateGet().isActive();  // no tick can follow
        });
        // Covers the whole run, dialog and first tick included. With a tick at about 1 s, an exit
        // that waited for long would break the limit.
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(acquisitions, 1);
        QVERIFY(timerStopped);
    }
};

// Creates the QApplication the widgets need and runs the private slots in order of declaration.
// The moc include below it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
