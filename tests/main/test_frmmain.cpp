// The main window itself, offscreen: layout, menus, loading, the acquire
// button, the busy cursor and the timer as the sequences drive it.
#include "core/EnvSettings.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/TimersDue.h"
#include "tests/support/UntilIdle.h"
#include "ui/common/Fonts.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

using namespace talvex;

// Each test runs on a fresh window that has finished loading, with a fake unit that records its
// calls and returns scripted answers. Tests drive the window through its widgets, menu actions and
// timer methods, let it settle with untilIdle(), and then compare labels, timer state and recorded
// calls.
class TestFrmMain : public QObject {
    Q_OBJECT

    EnvSettings env_;
    // Declared before w_, as env_ is, so that the window is destroyed first. The window reads env_
    // after construction too: tests change gInterval and expect the next start of the timer to use
    // it.
    FrmSetEnv setEnv_;
    // Valid only while w_ exists; it dangles once cleanup() has reset the window.
    FakeUnitControl* unit_ = nullptr;  // owned by the window
    std::unique_ptr<FrmMain> w_;

    // One GetBin call is taken as one acquisition; the polling test below matches timer ticks
    // against this count.
    int acquisitions() const { return int(unit_->callLog().count(QStringLiteral("GetBin"))); }

private slots:
    // Done once, before init() builds the first window, so that every window is laid out with the
    // substituted fonts.
    void initTestCase() { registerFontSubstitutions(); }

    void init() {
        // Host, port, polling interval in seconds, timeout in milliseconds. The short interval of
        // 1 keeps the real-time polling test brief.
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), 20001, 1, 4000};
        auto unit = std::make_unique<FakeUnitControl>();
        // The raw pointer must be taken before the move below, which leaves `unit` empty.
        unit_ = unit.get();
        w_ = std::make_unique<FrmMain>(std::move(unit), env_, setEnv_);
        untilIdle(*w_);  // loading
    }
    void cleanup() {
        w_.reset();
        // The override cursor belongs to the application, not to the window, so one left behind
        // would leak into the next test.
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void loadingBlanksAndHandsOverTheConnection() {
        // The whole list is compared, so loading may set the three connection values in this order
        // and do nothing else with the unit.
        QCOMPARE(unit_->calls, QStringList({"setRemoteHost(127.0.0.1)", "setRemotePort(20001)", "setTimeOut(4000)"}));
        for (QLabel* l : w_->lblAinVal)
            QVERIFY(l->text().isEmpty());
        for (int k = 0; k < 4; ++k) {
            QVERIFY(w_->lblBiVal[k]->text().isEmpty());
            QVERIFY(w_->lblBoVal[k]->text().isEmpty());
        }
        QVERIFY(w_->statusText().isEmpty());
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        QVERIFY(!w_->timerChecked());
        // Three separate states are checked here: the menu's check mark, the window's enabled flag
        // and the running QTimer. They can differ, as with an interval of 0, where the first two
        // are on and the timer stands still.
        QVERIFY(!w_->timerEnabled());
        QVERIFY(!w_->tmrDateGet().isActive());
        QCOMPARE(w_->tmrDateGet().timerType(), Qt::PreciseTimer);
    }

    void windowFrame() {
        QCOMPARE(w_->windowTitle(), QStringLiteral("TALVEX28サンプル"));
        // Equal minimum and maximum sizes are what make the window impossible to resize.
        QCOMPARE(w_->minimumSize(), w_->maximumSize());
        const Qt::WindowFlags f = w_->windowFlags();
        QVERIFY(f & Qt::WindowCloseButtonHint);
        QVERIFY(f & Qt::WindowSystemMenuHint);
        QVERIFY(!(f & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w_->width(), twipsToPixels(5250, logicalDpiOf(w_.get())));
        // The form's height covers the central widget and the status bar, but not the menu bar.
        // There are 1440 twips to the inch, so at 96 dpi 5610 twips make 374 pixels and the width
        // of 5250 makes 350.
        QCOMPARE(w_->centralWidget()->height() + w_->sbrMain->height(), twipsToPixels(5610, logicalDpiOf(w_.get())));
        QVERIFY(!w_->sbrMain->isSizeGripEnabled());
    }

    // The one panel fills the status bar, so a long line is not cut short.
    void statusPanelSpansTheBar() {
        // The status bar lays out its panel when the window is shown; before that the geometry is
        // not settled.
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        const QRect panel = w_->sbrPanel1->geometry();
        // A few pixels of slack at each end allow for the style's margins.
        QVERIFY(panel.left() <= 4);
        QVERIFY(panel.right() >= w_->sbrMain->width() - 5);
    }

    // Positions are in twips, written as the first column plus an offset: analog columns are 1020
    // apart, so the fourth is at 540 + 3060, and digital columns 660 apart, so the fourth is at
    // 960 + 1980. An align of -1 means that the label's alignment is not checked; the 0 in the
    // button rows is never looked at.
    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<int>("align");
        const int right = int(Qt::AlignRight | Qt::AlignTop);
        const int centre = int(Qt::AlignCenter);
        QTest::newRow("lblAinVal0") << "lblAinVal0" << "" << QRect(540, 780, 915, 255) << right;
        QTest::newRow("lblAinVal3") << "lblAinVal3" << "" << QRect(540 + 3060, 780, 915, 255) << right;
        QTest::newRow("lblAinVal4") << "lblAinVal4" << "" << QRect(540, 1500, 915, 255) << right;
        QTest::newRow("lblAinVal7") << "lblAinVal7" << "" << QRect(540 + 3060, 1500, 915, 255) << right;
        QTest::newRow("lblBiVal2") << "lblBiVal2" << "" << QRect(960 + 1320, 2580, 480, 180) << centre;
        QTest::newRow("lblBoVal3") << "lblBoVal3" << "" << QRect(960 + 1980, 3720, 480, 180) << centre;
        QTest::newRow("cmdBoOn0") << "cmdBoOn0" << "ＯＮ" << QRect(960, 3960, 555, 315) << 0;
        QTest::newRow("cmdBoOff3") << "cmdBoOff3" << "ＯＦＦ" << QRect(960 + 1980, 4260, 555, 315) << 0;
        QTest::newRow("cmdCal") << "cmdCal" << "Ａ/Ｄ校正" << QRect(2880, 4800, 1035, 375) << 0;
        QTest::newRow("cmdGet") << "cmdGet" << "状態取得" << QRect(4080, 4800, 1035, 375) << 0;
        QTest::newRow("Label1") << "Label1" << "<アナログ入力>" << QRect(300, 180, 1305, 195) << -1;
        QTest::newRow("Label10") << "Label10" << "<デジタル：接点入力>" << QRect(300, 1960, 1800, 195) << -1;
        QTest::newRow("Label12") << "Label12" << "<デジタル：リレー出力>" << QRect(300, 3060, 1905, 195) << -1;
    }

    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, twips);
        QFETCH(int, align);
        // Controls are found by object name, so renaming one breaks its row even if the window
        // looks the same.
        auto* widget = w_->findChild<QWidget*>(name);
        QVERIFY2(widget, qPrintable(name));
        // The expected rectangle goes through the same conversion at this window's resolution, so
        // the table holds at any dpi.
        QCOMPARE(widget->geometry(), twipsRect(w_.get(), twips.x(), twips.y(), twips.width(), twips.height()));
        if (auto* b = qobject_cast<QPushButton*>(widget))
            QCOMPARE(b->text(), caption);
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            QCOMPARE(l->text(), caption);
            if (align >= 0)
                QCOMPARE(int(l->alignment()), align);
        }
    }

    // Only positions are listed, since these captions take their size from their text. The label
    // numbers do not follow the channels: the contact row reads Label13, Label17, Label16, Label15
    // from left to right.
    void channelCaptions_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QPoint>("twips");
        QTest::newRow("Label2 analog Ch.1") << "Label2" << "Ｃｈ．１" << QPoint(960, 540);
        QTest::newRow("Label9 analog Ch.8") << "Label9" << "Ｃｈ．８" << QPoint(960 + 3060, 1260);
        QTest::newRow("Label13 contact Ch.1") << "Label13" << "Ｃｈ．１" << QPoint(960, 2340);
        QTest::newRow("Label17 contact Ch.2") << "Label17" << "Ｃｈ．２" << QPoint(960 + 660, 2340);
        QTest::newRow("Label15 contact Ch.4") << "Label15" << "Ｃｈ．４" << QPoint(960 + 1980, 2340);
        QTest::newRow("Label14 relay Ch.1") << "Label14" << "Ｃｈ．１" << QPoint(960, 3480);
        QTest::newRow("Label20 relay Ch.2") << "Label20" << "Ｃｈ．２" << QPoint(960 + 660, 3480);
        QTest::newRow("Label18 relay Ch.4") << "Label18" << "Ｃｈ．４" << QPoint(960 + 1980, 3480);
    }

    void channelCaptions() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QPoint, twips);
        auto* l = w_->findChild<QLabel*>(name);
        QVERIFY2(l, qPrintable(name));
        QCOMPARE(l->text(), caption);
        // Width and height are passed as 0 because only the corner is used.
        QCOMPARE(l->pos(), twipsRect(w_.get(), twips.x(), twips.y(), 0, 0).topLeft());
        QCOMPARE(l->size(), l->sizeHint());  // sized to the text
    }

    // The digital columns are 660 units apart; in a face whose full-width
    // letters are not proportional "Ｃｈ．１" runs into "Ｃｈ．２".
    void channelCaptionsStayInTheirColumns_data() {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("contact inputs") << QStringList({"Label13", "Label17", "Label16", "Label15"});
        QTest::newRow("relay outputs") << QStringList({"Label14", "Label20", "Label19", "Label18"});
        QTest::newRow("analog upper row") << QStringList({"Label2", "Label3", "Label4", "Label5"});
    }

    void channelCaptionsStayInTheirColumns() {
        QFETCH(QStringList, names);
        // Compares each caption with its right-hand neighbour, so four names make three pairs.
        for (int k = 0; k + 1 < names.size(); ++k) {
            auto* left = w_->findChild<QLabel*>(names[k]);
            auto* right = w_->findChild<QLabel*>(names[k + 1]);
            QVERIFY(left && right);
            // QRect::right() is the last column inside the rectangle, so the strict comparison
            // means that the two captions share no pixel column.
            QVERIFY2(left->geometry().right() < right->geometry().left(),
                     qPrintable(names[k] + QStringLiteral(" reaches into ") + names[k + 1]));
        }
    }

    void headingFontStandsInForTheMissingFace() {
        for (QLabel* l : {w_->Label1, w_->Label10, w_->Label12}) {
            // QFont::family() gives the family asked for, whereas QFontInfo below gives the one
            // actually found. Both are checked, since a request for the right name can still be
            // met with an unsuitable face.
            QCOMPARE(l->font().family(), QString::fromUtf8(FormFamily));
            QCOMPARE(l->font().pointSizeF(), 9.75);
            QCOMPARE(l->font().weight(), QFont::Normal);
            const QString used = QFontInfo(l->font()).family();
            // Either family is accepted, so the test needs at least one of them installed.
            QVERIFY2(used.contains(QStringLiteral("IPA")) || used.contains(QStringLiteral("Noto Sans CJK")),
                     qPrintable(used));
        }
        QVERIFY(w_->cmdGet->font() != w_->Label1->font());
    }

    void menus_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::newRow("mnuFileEnd") << "mnuFileEnd" << "終了(&X)";
        QTest::newRow("mnuSetupEnv") << "mnuSetupEnv" << "環境(&E)";
        QTest::newRow("mnuSetupRange") << "mnuSetupRange" << "レンジ('&R)";
        QTest::newRow("mnuSetupTimer") << "mnuSetupTimer" << "タイマー(&T)";
        QTest::newRow("mnuHelpAbout") << "mnuHelpAbout" << "バージョン情報(&A)";
    }

    void menus() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        auto* a = w_->findChild<QAction*>(name);
        QVERIFY2(a, qPrintable(name));
        QCOMPARE(a->text(), caption);
        QVERIFY(a->shortcut().isEmpty());
        QVERIFY(a->isEnabled());
        QVERIFY(!a->isChecked());
    }

    void menuBarOrder() {
        QStringList titles;
        // Compared as a whole list, so an added, missing or moved menu fails as well.
        for (QAction* a : w_->menuBar()->actions())
            titles << a->text();
        QCOMPARE(titles, QStringList({"ファイル(&F)", "設定(&S)", "ヘルプ(&H)"}));
        QStringList setup;
        for (QAction* a : w_->mnuSetup->actions())
            setup << a->objectName();
        QCOMPARE(setup, QStringList({"mnuSetupEnv", "mnuSetupRange", "mnuSetupTimer"}));
    }

    void focusOrderAndFirstFocus() {
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        // The focus widget is checked after showing the window, so this covers where the focus
        // lands when the user first sees it.
        QCOMPARE(w_->focusWidget(), w_->cmdGet);
        QStringList order;
        QWidget* x = w_->cmdGet;
        // The focus chain is a ring that also holds labels and containers. The walk starts and
        // ends at cmdGet, hence the test at the bottom of the loop, and keeps only the push
        // buttons.
        do {
            if (qobject_cast<QPushButton*>(x))
                order << x->objectName();
            x = x->nextInFocusChain();
        } while (x != w_->cmdGet);
        QCOMPARE(order, QStringList({"cmdGet", "cmdBoOn0", "cmdBoOff0", "cmdBoOn1", "cmdBoOff1", "cmdBoOn2",
                                     "cmdBoOff2", "cmdBoOn3", "cmdBoOff3", "cmdCal"}));
    }

    void acquireButtonShowsTheUnit() {
        // Three values are scripted and the rest left alone; the fake's unscripted ones show as
        // OFF and 0 below. 40000 lies above 32767, so it also shows that a reading is not squeezed
        // into 16 signed bits.
        unit_->answer(QStringLiteral("BiVal(1)"), 1);
        unit_->answer(QStringLiteral("BoVal(2)"), 1);
        unit_->answer(QStringLiteral("AinVal(6)"), 40000);
        w_->show();
        QTest::mouseClick(w_->cmdGet, Qt::LeftButton);
        untilIdle(*w_);
        QCOMPARE(w_->lblBiVal[1]->text(), QStringLiteral("ON"));
        QCOMPARE(w_->lblBiVal[0]->text(), QStringLiteral("OFF"));
        QCOMPARE(w_->lblBoVal[2]->text(), QStringLiteral("ON"));
        QCOMPARE(w_->lblAinVal[6]->text(), QStringLiteral("40000"));
        QCOMPARE(w_->lblAinVal[0]->text(), QStringLiteral("0"));
        QCOMPARE(w_->statusText(), QStringLiteral("CONNECT TALVEX28   TALVEX28-8A4D4R  Rev.1.00  UNIT-01"));
        // The sequence must give back what it took for its duration: the button and the normal
        // cursor.
        QVERIFY(w_->cmdGet->isEnabled());
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void busyCursorIsAnAssignment() {
        w_->setBusyCursor(true);
        // Qt keeps override cursors on a stack, so two plain pushes would need two restores.
        // Setting the cursor twice and clearing it once must still leave none, and clearing it
        // again must do no harm.
        w_->setBusyCursor(true);
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        w_->setBusyCursor(false);
        QVERIFY(!QGuiApplication::overrideCursor());
        w_->setBusyCursor(false);
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void timerTicksWhileEnabledWithAnInterval() {
        w_->setTimerInterval(40);
        // An interval alone must not start the timer; it takes the enabled flag as well.
        QVERIFY(!w_->tmrDateGet().isActive());
        w_->setTimerEnabled(true);
        QVERIFY(w_->tmrDateGet().isActive());
        QTRY_VERIFY_WITH_TIMEOUT(acquisitions() >= 3, 5000);
        w_->setTimerEnabled(false);
        // An acquisition begun by the last tick may still be running, so it is allowed to finish
        // before the count is taken.
        untilIdle(*w_);
        const int n = acquisitions();
        // Gives a tick that was wrongly left armed the chance to fire; without this the unchanged
        // count would prove nothing.
        QVERIFY(runTimersDueWithin(40));
        QCOMPARE(acquisitions(), n);
    }

    void timerWithIntervalZeroNeverTicks() {
        // A QTimer with interval 0 would fire on every pass of the event loop. The window must
        // therefore report itself enabled while keeping the QTimer stopped.
        w_->setTimerInterval(0);
        w_->setTimerEnabled(true);
        QVERIFY(w_->timerEnabled());
        QVERIFY(!w_->tmrDateGet().isActive());
        QVERIFY(runTimersDueWithin(0));
        QCOMPARE(acquisitions(), 0);
    }

    void timerMenuPollsEveryIntervalUntilSwitchedOff() {
        // gInterval 1: the first tick comes a second after switching on.
        QElapsedTimer clock;
        QList<qint64> ticks;  // ms after switching on
        // The context object of the connection below. It is declared after the clock and the list,
        // so it is destroyed first and cuts the connection before the captured locals go away,
        // while the window's timer lives on.
        const QObject tickLog;
        connect(&w_->tmrDateGet(), &QTimer::timeout, &tickLog, [&] { ticks << clock.elapsed(); });
        clock.start();
        w_->mnuSetupTimer->trigger();
        QVERIFY(w_->mnuSetupTimer->isChecked());
        QVERIFY(w_->timerChecked());
        QCOMPARE(w_->tmrDateGet().interval(), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(acquisitions() >= 2, 5000);
        untilIdle(*w_);
        // Each tick must have led to exactly one acquisition, with none at the moment of switching
        // on.
        QCOMPARE(ticks.size(), acquisitions());
        // Nominally the first tick comes at 1000 ms and the second at 2000. The lower bounds of
        // 600 and 1900 leave room for timing jitter, yet a tick at the start or a much shorter
        // interval still fails.
        QVERIFY2(ticks.first() >= 600, qPrintable(QString::number(ticks.first())));
        QVERIFY(clock.elapsed() >= 1900);

        // Switched off at a test's pace, so that a tick that should not come
        // is due at once.
        w_->setTimerInterval(40);
        // Waits for one more acquisition at the new pace, so that the timer is known to be running
        // when it is switched off.
        const int running = acquisitions();
        QTRY_VERIFY_WITH_TIMEOUT(acquisitions() > running, 5000);
        w_->mnuSetupTimer->trigger();
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        QVERIFY(!w_->tmrDateGet().isActive());
        untilIdle(*w_);
        const int n = acquisitions();
        QVERIFY(runTimersDueWithin(40));
        QCOMPARE(acquisitions(), n);
    }

    // Seconds times 1000 must be formed in more than 16 bits: 32 gives 32000, which still fits,
    // but 33 gives 33000, past 32767. The largest setting, 32767, gives 32767000 ms. Zero and
    // negative seconds leave the menu item checked without a running timer.
    void timerMenuFormsTheIntervalWithoutOverflow_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("ms");  // 0: check mark set, no ticking timer
        QTest::newRow("3") << 3 << 3000;
        QTest::newRow("32") << 32 << 32000;
        QTest::newRow("33, beyond 16 bits") << 33 << 33000;
        QTest::newRow("32767") << 32767 << 32767000;
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("-1") << -1 << 0;
    }

    void timerMenuFormsTheIntervalWithoutOverflow() {
        QFETCH(int, seconds);
        QFETCH(int, ms);
        // Set after loading, so the trigger below must read the current setting and not one kept
        // from construction.
        env_.gInterval = qint16(seconds);
        w_->mnuSetupTimer->trigger();
        QVERIFY(w_->mnuSetupTimer->isChecked());
        QVERIFY(w_->timerEnabled());
        QCOMPARE(w_->tmrDateGet().isActive(), ms > 0);
        if (ms > 0)
            QCOMPARE(w_->tmrDateGet().interval(), ms);
        // An overflow must not turn up as an error on the status line either.
        QVERIFY(w_->statusText().isEmpty());
        QVERIFY(runTimersDueWithin(0));  // a tick at once would show now
        QCOMPARE(acquisitions(), 0);
    }

    void suspendAndResumeThroughTheWindow() {
        w_->mnuSetupTimer->trigger();
        // The returned value records whether polling was on, -1 here, and is handed back to
        // ResumePolling() to restore that state.
        const qint16 state = w_->polling().SuspendPolling();
        QCOMPARE(state, qint16(-1));
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        QVERIFY(!w_->tmrDateGet().isActive());
        // Changed while polling is suspended: resuming forms the interval anew, 2 * 1000 = 2000
        // ms, and does not bring back the old 1000.
        env_.gInterval = 2;
        w_->polling().ResumePolling(state);
        QVERIFY(w_->mnuSetupTimer->isChecked());
        QCOMPARE(w_->tmrDateGet().interval(), 2000);
        QVERIFY(w_->tmrDateGet().isActive());
    }

    void fileExitClosesAndStopsPolling() {
        w_->show();
        w_->mnuSetupTimer->trigger();
        // Must follow the trigger, which sets the interval from gInterval and would overwrite this
        // one.
        w_->setTimerInterval(40);  // the same timer at a test's pace
        // The spy has to be connected before the exit item is triggered, or the signal would be
        // missed.
        QSignalSpy closed(w_.get(), &FrmMain::closed);
        w_->mnuFileEnd->trigger();
        QCOMPARE(closed.count(), 1);
        QVERIFY(!w_->isVisible());
        QVERIFY(!w_->tmrDateGet().isActive());
        // A timer that survived the closing would be due within this span and would show up as an
        // acquisition.
        QVERIFY(runTimersDueWithin(40));
        QCOMPARE(acquisitions(), 0);
    }

    void closeBoxCloses() {
        w_->show();
        QSignalSpy closed(w_.get(), &FrmMain::closed);
        // close() returns true when the window accepted the close event, so nothing held the
        // closing back.
        QVERIFY(w_->close());
        QCOMPARE(closed.count(), 1);
        QVERIFY(unit_->calls.size() == 3);  // nothing but the loading writes
    }
};

QTEST_MAIN(TestFrmMain)
#include "test_frmmain.moc"
