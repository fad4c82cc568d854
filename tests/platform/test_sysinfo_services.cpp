/*
 * Runs the process launcher, file probe, message box and application data against the real system
 * and real widgets. Small shell scripts go into one temporary directory that the tests share, and
 * a launched script proves that it ran by creating a marker file beside itself. Slots ending in
 * _data fill the rows for the slot of the same name without that ending. QTEST_MAIN supplies the
 * application object that the widgets and pixmaps need, and the expected build metadata comes in
 * as macros.
 */
#include "platform/AppInfo.h"
#include "platform/SysInfoServices.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

using namespace talvex;

// The real process start, file test and message box.
class TestSysInfoServices : public QObject {
    Q_OBJECT

private:
    // An executable script in the scratch directory that leaves a marker
    // file "<its path>.ran" when it runs.
    QString script(const QString& name)
    {
        // Returns the full path, or an empty string when the file cannot be opened, which the
        // launcher test checks before starting it.
        const QString path = dir_.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // $0 is quoted so that the marker gets the right name even when the script's own path
        // holds a blank or a semicolon.
        file.write("#!/bin/sh\ntouch \"$0.ran\"\n");
        // Closed before anyone runs it: Linux refuses to execute a file that is still open for
        // writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // One directory for the whole test object, so each script needs a name of its own or an old
    // marker would count for a new run.
    QTemporaryDir dir_;

private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void launcherRunsThePathAsOneProgram_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "sysinfo";
        // A shell would split these at the blank or the semicolon, or expand
        // the variable, and so never run the script of that name.
        QTest::newRow("blank") << "sys info";
        QTest::newRow("semicolon") << "info;touch hacked";
        QTest::newRow("dollar") << "info$HOME";
    }
    void launcherRunsThePathAsOneProgram()
    {
        QFETCH(QString, name);
        const QString path = script(name);
        QVERIFY(!path.isEmpty());

        DetachedProcessLauncher launcher;
        QVERIFY(launcher.start(path));
        // A detached start returns without waiting for the script, so the marker is polled for up
        // to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path + ".ran"), 10000);
    }

    void launcherFailsWithoutAProgram_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("empty") << "";
        QTest::newRow("missing file") << dir_.filePath("nothing-here");
        QTest::newRow("directory") << dir_.path();
        // /bin/sh exists, but no file has this whole string as its name; a start would mean that
        // the launcher had split it into arguments.
        QTest::newRow("command line") << "/bin/sh -c true";
    }
    void launcherFailsWithoutAProgram()
    {
        QFETCH(QString, program);
        DetachedProcessLauncher launcher;
        QVERIFY(!launcher.start(program));
    }

    void fileProbe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exists");
        QTest::newRow("file") << script("MSINFO32.EXE") << true;
        // The path exists, yet the probe is to say false: only files count.
        QTest::newRow("directory") << dir_.path() << false;
        QTest::newRow("missing") << dir_.filePath("MISSING.EXE") << false;
        QTest::newRow("empty") << "" << false;
    }
    void fileProbe()
    {
        QFETCH(QString, path);
        QFETCH(bool, exists);
        DiskFileProbe probe;
        QCOMPARE(probe.exists(path), exists);
    }

    void messageBoxIsOkOnlyWithoutIcon()
    {
        const auto box = makeOkMessageBox("題名", "本文です", nullptr);
        QCOMPARE(box->windowTitle(), QString("題名"));
        QCOMPARE(box->text(), QString("本文です"));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box->buttons().size(), 1);
        // As the escape button, OK is also what Esc or closing the window amounts to.
        QCOMPARE(box->escapeButton(), box->button(QMessageBox::Ok));
    }

    void messageSinkShowsTheCaptionAndWaitsForOk()
    {
        QString seenTitle;
        QString seenText;
        // Queued before show(), which blocks until the box closes; the box's own event loop then
        // runs this and clicks OK. The captured locals are still alive because show() has not
        // returned.
        QTimer::singleShot(0, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                // Other top-level widgets may exist, so only a visible message box is read and
                // clicked.
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    seenTitle = box->windowTitle();
                    seenText = box->text();
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        QtMessageSink sink("アプリ名");
        sink.show("お知らせ");
        QCOMPARE(seenTitle, QString("アプリ名"));
        QCOMPARE(seenText, QString("お知らせ"));
    }

    void appPictureIs32By32In16Colours()
    {
        const QImage image = appPicture().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(32, 32));
        QSet<QRgb> colours;
        bool transparent = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Fully transparent pixels stay out of the set, so they do not use up one of the
                // 16 colours.
                if (qAlpha(pixel) == 0)
                    transparent = true;
                else
                    colours.insert(pixel);
            }
        }
        QVERIFY(transparent);
        QVERIFY2(colours.size() <= 16, qPrintable(QString::number(colours.size())));
        // The lower bound keeps a blank or nearly blank picture from passing.
        QVERIFY(colours.size() >= 8);
        QVERIFY(!appIcon().isNull());
    }

    void buildMetadataComesFromTheProject()
    {
        const AppInfo info = AppInfo::fromBuild();
        QCOMPARE(info.title, QString::fromUtf8(TALVEX_EXPECTED_TITLE));
        QCOMPARE(QString("%1.%2.%3").arg(info.major).arg(info.minor).arg(info.revision),
                 QString(TALVEX_EXPECTED_VERSION));
        QCOMPARE(info.notice, QString::fromUtf8(TALVEX_EXPECTED_NOTICE));
        QCOMPARE(info.homePage, QString(TALVEX_EXPECTED_HOMEPAGE));
    }
};

QTEST_MAIN(TestSysInfoServices)
#include "test_sysinfo_services.moc"
