// Help > Version information in the main window: the About dialog opens
// modally over the window, polling goes on meanwhile, OK closes it.
#include "core/EnvSettings.h"
#include "tests/support/FakeUnitControl.h"
#include "ui/dialogs/AboutWindow.h"
#include "ui/dialogs/FrmAbout.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace talvex;

class TestAboutFromMain : public QObject {
    Q_OBJECT

private slots:
    // The menu action blocks until the dialog closes, so the checks on the open dialog are queued
    // beforehand and run inside its event loop.
    void helpAboutShowsTheDialogModallyWhilePollingGoesOn() {
        EnvSettings env{QStringLiteral("127.0.0.1"), 20001, 1, 4000};
        FrmSetEnv setEnv;
        auto owned = std::make_unique<FakeUnitControl>();
        // Ownership moves to the main window; this pointer stays for reading the call log while
        // the window lives.
        FakeUnitControl* unit = owned.get();
        FrmMain main(std::move(owned), env, setEnv);
        main.show();
        QApplication::setActiveWindow(&main);
        QVERIFY(QTest::qWaitForWindowActive(&main));
        main.mnuSetupTimer->trigger();  // polling on, once a second
        QVERIFY(main.tmrDateGet().isActive());

        bool ran = false;
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<AboutWindow*>(QApplication::activeModalWidget());
            // A failed QVERIFY or QCOMPARE returns from the function around it. This inner lambda
            // confines that return, so the dialog below is still closed and trigger() can come
            // back.
            [&] {
                QVERIFY(about);
                QCOMPARE(about, main.frmAbout().window());
                QVERIFY(about->isModal());
                QCOMPARE(about->parentWidget(), &main);
                QCOMPARE(about->windowTitle(), AppInfo::fromBuild().title + "のﾊﾞｰｼﾞｮﾝ情報");
                // Counted with the dialog already open, so one more GetBin proves that polling
                // runs behind it; 5 seconds leave room for several one-second ticks.
                const qsizetype before = unit->callLog().count("GetBin");
                QTRY_VERIFY_WITH_TIMEOUT(unit->callLog().count("GetBin") >= before + 1, 5000);
            }();
            ran = true;
            if (about)
                about->cmdOK->click();
            else if (QWidget* other = QApplication::activeModalWidget())
                other->close();  // not ours: do not hang
        });
        main.mnuHelpAbout->trigger();  // returns when the dialog is closed

        // Without this the test could pass with the queued checks never run, for instance if the
        // menu action opened nothing and returned at once.
        QVERIFY(ran);
        QVERIFY(!main.frmAbout().window());
        QVERIFY(main.isVisible());
        QVERIFY(main.tmrDateGet().isActive());
        main.mnuSetupTimer->trigger();
    }
};

QTEST_MAIN(TestAboutFromMain)
#include "test_about_from_main.moc"
