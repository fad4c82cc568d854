// What Debian's screen reader Orca says of the window, driven only by real
// key presses (xdotool), read from Orca's own log of what it speaks
// (run_with_orca.sh): the announcements of what the operator's commands
// led to and of what the polling met, the range lists with their items, the
// set-up fields with their units, the timer's state both ways, and the About
// dialog's version line.
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "ui/dialogs/AboutWindow.h"
#include "ui/dialogs/FrmAbout.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetRangeWindow.h"
#include "ui/main/FrmMain.h"

#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace talvex;

namespace {

// Ample for Orca on a loaded machine: it speaks within seconds here, but
// works through the events of a new dialog for up to half a minute.
constexpr int HearingMs = 60000;

}  // namespace

class TestScreenReader : public QObject {
    Q_OBJECT

    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    std::unique_ptr<FrmMain> w_;
    QString xdotool_;
    QFile log_;
    QByteArray partial_;
    QStringList heard_;  // utterances not yet looked at, first first
    QStringList everHeard_;  // every utterance of the run, first first

    // Waits until Orca has written nothing for a while: it has worked
    // through what the window sent. A key pressed while Orca is busy reaches
    // the window late, out of turn with the speech (Qt hands each key to the
    // screen reader first and waits a moment for its answer).
    void settle() {
        QElapsedTimer waited;
        waited.start();
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < 600 && waited.elapsed() < HearingMs) {
            QTest::qWait(50);
            if (readLog())
                quiet.restart();
        }
    }

    bool xdotool(const QStringList& args) {
        QProcess p;
        p.start(xdotool_, args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return false;
        }
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // A real key press, once Orca is idle. "alt+s": the modifier is held
    // down on its own first, as a hand does, so that the menu bar sees it
    // before the letter even where the screen reader holds keys up.
    bool key(const QString& k) {
        settle();
        const qsizetype plus = k.indexOf(QLatin1Char('+'));
        if (plus <= 0)
            return xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), k});
        const QString modifier = k.left(plus) == QLatin1String("alt") ? QStringLiteral("Alt_L") : QStringLiteral("Shift_L");
        if (!xdotool({QStringLiteral("keydown"), modifier}))
            return false;
        QTest::qWait(300);
        const bool pressed = xdotool({QStringLiteral("key"), k.mid(plus + 1)});
        QTest::qWait(300);
        return xdotool({QStringLiteral("keyup"), modifier}) && pressed;
    }

    // The utterances Orca has logged since the last look; true if it wrote
    // anything.
    bool readLog() {
        const QByteArray more = log_.readAll();
        partial_ += more;
        // "SPEECH OUTPUT: '<text>'<voice>"; a text with line breaks goes on
        // over the next lines, of which the first is kept.
        static const QRegularExpression spoken(QStringLiteral("SPEECH OUTPUT: '(.*?)(?:' ?\\{.*\\}|')?\\s*$"));
        qsizetype end;
        while ((end = partial_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(partial_.left(end));
            partial_.remove(0, end + 1);
            const QRegularExpressionMatch m = spoken.match(line);
            if (m.hasMatch())
                heard_ << m.captured(1);
            if (m.hasMatch())
                everHeard_ << m.captured(1);
        }
        return !more.isEmpty();
    }

    // Forgets what was said so far.
    void forget() {
        settle();
        heard_.clear();
    }

    // The first utterance from now on that contains every one of `parts`;
    // empty if none came within HearingMs. Utterances before it are dropped.
    QString hear(const QStringList& parts) {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            readLog();
            while (!heard_.isEmpty()) {
                const QString said = heard_.takeFirst();
                bool all = true;
                for (const QString& p : parts)
                    all = all && said.contains(p);
                if (all)
                    return said;
            }
            if (waited.elapsed() > HearingMs) {
                qWarning() << "never heard" << parts;
                return QString();
            }
            QTest::qWait(50);
        }
    }

    // Every utterance from now until `done` holds (or HearingMs passed).
    QStringList hearUntil(const std::function<bool()>& done) {
        QStringList all;
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < HearingMs) {
            QTest::qWait(50);
            readLog();
            all << heard_;
            heard_.clear();
        }
        return all;
    }

    // Runs `act` while the dialog that `window` finds is up and active;
    // `open` presses the keys that open it.
    template <class Window>
    void onDialog(const std::function<Window*()>& window, const QStringList& open,
                  const std::function<void(Window&)>& act) {
        bool ran = false;
        QTimer poll;
        poll.setInterval(20);
        int ticks = 0;
        connect(&poll, &QTimer::timeout, this, [&] {
            Window* d = window();
            if (++ticks > 1000) {
                poll.stop();
                if (d)
                    d->hide();
                return;
            }
            if (!d || !d->isActiveWindow())
                return;
            poll.stop();
            ran = true;
            act(*d);
            if (window() && window()->isVisible())
                key(QStringLiteral("Escape"));
        });
        poll.start();
        for (const QString& k : open)
            QVERIFY(key(k));
        QTRY_VERIFY_WITH_TIMEOUT(ran && !window(), HearingMs);
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("TALVEX_ORCA_LOG"))
            QSKIP("needs Orca on the accessibility bus of an X display: run through run_with_orca.sh");
        xdotool_ = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        QVERIFY(!xdotool_.isEmpty());
        log_.setFileName(qEnvironmentVariable("TALVEX_ORCA_LOG"));
        QVERIFY(log_.open(QIODevice::ReadOnly));

        SimOptions options;
        options.port = 0;
        options.calibrationMs = 1500;
        for (int i = 0; i < 8; ++i)
            options.analog[std::size_t(i)] = 1854052;
        options.contacts = {true, false, true, false};
        sim_ = std::make_unique<UnitSimulator>(options);
        sim_->start();
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), sim_->port(), 1, 500};
        w_ = std::make_unique<FrmMain>(std::make_unique<ModbusUnitControl>(), env_, setEnv_);
        w_->show();
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdGet);
        // Orca has found the window and its focus.
        QVERIFY(!hear({QStringLiteral("状態取得")}).isEmpty());
    }

    void cleanupTestCase() {
        w_.reset();
        sim_.reset();
    }

    // The result of 状態取得 is the status line it leaves, spoken.
    void acquisitionResultSpoken() {
        forget();
        QVERIFY(key(QStringLiteral("space")));
        const QString said = hear({QStringLiteral("notification"), QStringLiteral("CONNECT TALVEX28")});
        QVERIFY2(said.contains(QStringLiteral("シミュレータ")), qPrintable(said));
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);
    }

    // A relay's read-back after its button, both ways.
    void relayReadBackSpoken() {
        QVERIFY(key(QStringLiteral("Tab")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdBoOn[0]);
        forget();
        QVERIFY(key(QStringLiteral("space")));
        QVERIFY(!hear({QStringLiteral("notification リレー出力 Ch.1 ON")}).isEmpty());
        QVERIFY(key(QStringLiteral("Tab")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdBoOff[0]);
        forget();
        QVERIFY(key(QStringLiteral("space")));
        QVERIFY(!hear({QStringLiteral("notification リレー出力 Ch.1 OFF")}).isEmpty());
        QVERIFY(!sim_->relay(0));
        QVERIFY(key(QStringLiteral("shift+Tab")));
        QVERIFY(key(QStringLiteral("shift+Tab")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdGet);
    }

    // タイマー(T) is heard off, switched on by Return, then heard on and checked.
    void timerStateSpokenBothWays() {
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        forget();
        QVERIFY(key(QStringLiteral("alt+s")));
        QVERIFY(!hear({QStringLiteral("環境(E)")}).isEmpty());
        QVERIFY(key(QStringLiteral("Down")));
        QVERIFY(key(QStringLiteral("Down")));
        QVERIFY(!hear({QStringLiteral("タイマー(T) オフ")}).isEmpty());
        QVERIFY(key(QStringLiteral("Return")));
        QTRY_VERIFY(w_->mnuSetupTimer->isChecked());
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdGet);

        forget();
        QVERIFY(key(QStringLiteral("alt+s")));
        QVERIFY(!hear({QStringLiteral("環境(E)")}).isEmpty());
        QVERIFY(key(QStringLiteral("Down")));
        QVERIFY(key(QStringLiteral("Down")));
        const QString said = hear({QStringLiteral("タイマー(T) オン")});
        QVERIFY2(said.contains(QStringLiteral("checked")), qPrintable(said));
        QVERIFY(key(QStringLiteral("Escape")));
        QVERIFY(key(QStringLiteral("Escape")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdGet);
        QVERIFY(w_->mnuSetupTimer->isChecked());
    }

    // Polls that change nothing say nothing; an outage's start and the
    // unit's return are spoken as they happen, the focus staying put.
    void outageSpokenDuringPolling() {
        QVERIFY(w_->tmrDateGet().isActive());
        QSignalSpy ticks(&w_->tmrDateGet(), &QTimer::timeout);
        forget();
        const QStringList quiet = hearUntil([&] { return ticks.size() >= 3; });
        QVERIFY(ticks.size() >= 3);
        QVERIFY2(quiet.filter(QStringLiteral("notification")).isEmpty(), qPrintable(quiet.join(QLatin1Char('|'))));

        sim_->setRefuseConnections(true);
        sim_->dropConnections();
        const QString began = hear({QStringLiteral("notification"), QStringLiteral("取得の失敗が始まりました")});
        QVERIFY(!began.isEmpty());
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);

        sim_->setRefuseConnections(false);
        QVERIFY(!hear({QStringLiteral("notification"), QStringLiteral("取得が再び成功しました")}).isEmpty());
        QCOMPARE(QApplication::focusWidget(), w_->cmdGet);
    }

    // The calibration's start, on its button, and its end, seen by a poll.
    void calibrationSpoken() {
        // Long enough for Orca to have spoken the start before the end comes:
        // it speaks a notification as it is when it gets to it.
        sim_->setCalibrationMs(8000);
        QVERIFY(key(QStringLiteral("shift+Tab")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdCal);
        forget();
        QVERIFY(key(QStringLiteral("space")));
        QVERIFY(!hear({QStringLiteral("notification A/D校正を開始しました")}).isEmpty());
        QVERIFY(!hear({QStringLiteral("notification"), QStringLiteral("A/D校正の終了を確認しました")}).isEmpty());
        QCOMPARE(QApplication::focusWidget(), w_->cmdCal);

        // Polling off again, by its menu item's mnemonic.
        QVERIFY(key(QStringLiteral("alt+s")));
        QVERIFY(key(QStringLiteral("t")));
        QTRY_VERIFY(!w_->mnuSetupTimer->isChecked());
        QVERIFY(key(QStringLiteral("Tab")));
        QTRY_COMPARE(QApplication::focusWidget(), w_->cmdGet);
    }

    // A range list speaks its channel, column and item on focus, and the
    // new item when the arrow keys change it.
    void rangeListsSpoken() {
        forget();
        onDialog<SetRangeWindow>(
            [&] { return w_->frmSetRange().window(); }, {QStringLiteral("alt+s"), QStringLiteral("r")},
            [&](SetRangeWindow& d) {
                QVERIFY(!hear({QStringLiteral("Ch.1 レンジ 0~+2.5V"), QStringLiteral("combo box")}).isEmpty());
                QVERIFY(key(QStringLiteral("Down")));
                QVERIFY(!hear({QStringLiteral("notification -2.5~+2.5V")}).isEmpty());
                QCOMPARE(d.cboRange[0]->currentText(), QStringLiteral("－２．５～＋２．５Ｖ"));  // drawn as it was
                QVERIFY(key(QStringLiteral("Tab")));
                QVERIFY(!hear({QStringLiteral("Ch.1 レート 15.0Hz"), QStringLiteral("combo box")}).isEmpty());
            });
    }

    // Through 状態取得, the relays, polling, the calibration and the range
    // dialog, nothing was spoken with a full-width digit or Latin letter,
    // which the synthesizer cannot say.
    void nothingSpokenFullWidth() {
        settle();
        readLog();
        static const QRegularExpression fullWidth(QStringLiteral("[０-９Ａ-Ｚａ-ｚ]"));
        QVERIFY(!everHeard_.isEmpty());
        for (const QString& said : everHeard_)
            qInfo("said: %s", qPrintable(said));
        const QStringList found = everHeard_.filter(fullWidth);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('|'))));
    }

    // The set-up dialog's number fields say their units.
    void setupFieldsSpeakUnits() {
        forget();
        onDialog<SetEnvWindow>([&] { return setEnv_.window(); }, {QStringLiteral("alt+s"), QStringLiteral("e")},
                               [&](SetEnvWindow& d) {
                                   QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.txtRmtHost));
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(!hear({QStringLiteral("データ取得間隔 (秒)")}).isEmpty());
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(!hear({QStringLiteral("タイムアウト (ms)")}).isEmpty());
                               });
    }

    // The About dialog's version line is read as the dialog opens.
    void aboutVersionSpoken() {
        forget();
        onDialog<AboutWindow>([&] { return w_->frmAbout().window(); }, {QStringLiteral("alt+h"), QStringLiteral("a")},
                              [&](AboutWindow& d) {
                                  const QString said = hear({QStringLiteral("dialog"), d.lblVersion->text()});
                                  QVERIFY(!said.isEmpty());
                              });
    }
};

QTEST_MAIN(TestScreenReader)
#include "test_screen_reader.moc"
