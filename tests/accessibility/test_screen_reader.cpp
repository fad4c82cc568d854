// What Debian's screen reader Orca says of the window, driven only by real
// key presses (xdotool), read from Orca's own log of what it speaks
// (run_with_orca.sh): the announcements of what the operator's commands
// led to and of what the polling met (an outage with its error, another
// unit by its name), the relays' state on their buttons, the range lists
// with their items and a changed item without the dialog's title, the
// set-up fields with their units and whole values, the timer's state both
// ways, the About dialog's version line, and nothing in full-width digits
// or letters. The spoken forms it listens for are first pronounced by
// Debian's synthesizer, espeak-ng, every digit heard.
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
#include <QPointer>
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

// The name the second unit answers with.
const QString OtherUnit = QStringLiteral("シミュレータB");

// Forms the test listens for, as the synthesizer is to say them.
const QStringList SpokenForms{
    QStringLiteral("リレー出力 Ch.1 ON"),  QStringLiteral("Ch.1 リレー OFF"),
    QStringLiteral("Ch.1 レンジ 0~+2.5V"), QStringLiteral("-2.5~+2.5V"),
    QStringLiteral("Ch.1 レート 15.0Hz"),  QStringLiteral("127.0.0.1 selected"),
    QStringLiteral("500 selected"),        QStringLiteral("192.168.0.200 selected"),
    QStringLiteral("25020 selected"),
};

class TestScreenReader : public QObject {
    Q_OBJECT

    std::unique_ptr<UnitSimulator> sim_;
    std::unique_ptr<UnitSimulator> other_;  // the unit Setup > Environment turns to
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
        // "SPEECH OUTPUT: '<text>'<voice>", the voice "{…}" or "[{…}]"; a
        // text with line breaks goes on over the next lines, of which the
        // first is kept.
        static const QRegularExpression spoken(QStringLiteral("SPEECH OUTPUT: '(.*?)(?:' ?\\[?\\{.*\\}\\]?|')?\\s*$"));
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

    // Every utterance from now up to the first that contains every one of
    // `parts`, that one last; empty if none came within HearingMs.
    QStringList hearUpTo(const QStringList& parts) {
        QStringList all;
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            readLog();
            while (!heard_.isEmpty()) {
                all << heard_.takeFirst();
                bool found = true;
                for (const QString& p : parts)
                    found = found && all.last().contains(p);
                if (found)
                    return all;
            }
            if (waited.elapsed() > HearingMs) {
                qWarning() << "never heard" << parts << "after" << all;
                return {};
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
        options.info[5] = OtherUnit.toStdString();
        other_ = std::make_unique<UnitSimulator>(options);
        other_->start();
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
        other_.reset();
    }

    // The synthesizer says every digit of the forms listened for below, in
    // English as the tests' Orca speaks (its Japanese voice drops the minus
    // and the decimal point): without any one digit it says something else.
    // A full-width digit it says nothing for.
    void spokenFormsPronounced() {
        const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        if (espeak.isEmpty())
            QSKIP("espeak-ng not installed (the Debian package espeak-ng; scripts/bootstrap installs it)");
        // The text on its standard input: "-2.5" would read as an option.
        const auto phonemes = [&](const QString& text) {
            QProcess p;
            p.start(espeak, {QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-x")});
            p.write(text.toUtf8());
            p.closeWriteChannel();
            return p.waitForFinished(30000) && p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).simplified()
                                                                 : QStringLiteral("(espeak-ng failed)");
        };
        QCOMPARE(phonemes(QStringLiteral("２５０２０")), QString());
        for (const QString& form : SpokenForms) {
            const QString whole = phonemes(form);
            for (qsizetype i = 0; i < form.size(); ++i) {
                if (!form[i].isDigit())
                    continue;
                const QString without = QString(form).remove(i, 1);
                QVERIFY2(phonemes(without) != whole, qPrintable(form + QStringLiteral(": digit %1 unheard: ").arg(i) + whole));
            }
        }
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
        // The OFF button tells the relay's state before it is pressed.
        forget();
        QVERIFY(key(QStringLiteral("Tab")));
        const QStringList onOff = hearUpTo({QStringLiteral("リレー出力 Ch.1 ON")});
        QVERIFY2(!onOff.filter(QStringLiteral("Ch.1 リレー OFF")).isEmpty(), qPrintable(onOff.join(QLatin1Char('|'))));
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
        // With the unit's error, as the status line gives it.
        const QString began = hear({QStringLiteral("notification"), QStringLiteral("取得の失敗が始まりました")});
        QVERIFY(!began.isEmpty());
        QVERIFY2(began.contains(QStringLiteral("エラー：")), qPrintable(began));
        QVERIFY2(began.contains(QStringLiteral("127.0.0.1:%1").arg(sim_->port())), qPrintable(began));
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
    // new item when the arrow keys change it, without the dialog's title
    // before it; Orca's review of the line reads the items half-width.
    void rangeListsSpoken() {
        forget();
        onDialog<SetRangeWindow>(
            [&] { return w_->frmSetRange().window(); }, {QStringLiteral("alt+s"), QStringLiteral("r")},
            [&](SetRangeWindow& d) {
                QVERIFY(!hear({QStringLiteral("Ch.1 レンジ 0~+2.5V"), QStringLiteral("combo box")}).isEmpty());
                forget();
                QVERIFY(key(QStringLiteral("Down")));
                const QStringList changed = hearUpTo({QStringLiteral("notification -2.5~+2.5V")});
                QVERIFY(!changed.isEmpty());
                QVERIFY2(changed.filter(d.windowTitle()).isEmpty(), qPrintable(changed.join(QLatin1Char('|'))));
                QCOMPARE(d.cboRange[0]->currentText(), QStringLiteral("－２．５～＋２．５Ｖ"));  // drawn as it was
                QVERIFY(key(QStringLiteral("Tab")));
                QVERIFY(!hear({QStringLiteral("Ch.1 レート 15.0Hz"), QStringLiteral("combo box")}).isEmpty());
                // Flat review's current line: the row, each list by its item.
                QVERIFY(key(QStringLiteral("KP_Up")));
                QVERIFY(!hear({QStringLiteral("-2.5~+2.5V"), QStringLiteral("15.0Hz")}).isEmpty());
            });
    }

    // The set-up dialog's number fields say their units, and every field
    // its whole value, never one cut short.
    void setupFieldsSpeakUnits() {
        forget();
        const qsizetype from = everHeard_.size();
        QStringList values;
        onDialog<SetEnvWindow>([&] { return setEnv_.window(); }, {QStringLiteral("alt+s"), QStringLiteral("e")},
                               [&](SetEnvWindow& d) {
                                   QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.txtRmtHost));
                                   for (QLineEdit* box : {d.txtRmtHost, d.txtRmtPort, d.txtInterval, d.txtTimeOut})
                                       values << box->text();
                                   QVERIFY(!hear({d.txtRmtHost->text() + QStringLiteral(" selected")}).isEmpty());
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(!hear({d.txtRmtPort->text() + QStringLiteral(" selected")}).isEmpty());
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(!hear({QStringLiteral("データ取得間隔 (秒)")}).isEmpty());
                                   QVERIFY(!hear({d.txtInterval->text() + QStringLiteral(" selected")}).isEmpty());
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QVERIFY(!hear({QStringLiteral("タイムアウト (ms)")}).isEmpty());
                                   QVERIFY(!hear({d.txtTimeOut->text() + QStringLiteral(" selected")}).isEmpty());
                               });
        // A field is heard as "<value> selected." as the focus reaches it,
        // and "<value>", "selected" as its text is selected: each value
        // whole.
        static const QRegularExpression selected(QStringLiteral("^(?:(.*) )?selected\\.$"));
        const QStringList said = everHeard_.mid(from);
        QStringList cut;
        for (qsizetype i = 0; i < said.size(); ++i) {
            const QRegularExpressionMatch m = selected.match(said[i]);
            if (m.hasMatch() && !values.contains(m.captured(1)))
                cut << said[i];
            if (said[i] == QLatin1String("selected") && (i == 0 || !values.contains(said[i - 1])))
                cut << said.mid(i - 1, 2).join(QLatin1Char(' '));
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('|'))));
    }

    // Setup > Environment turned to another unit: its connection line is
    // spoken, with the unit's name, once it has been read.
    void otherUnitNamed() {
        forget();
        onDialog<SetEnvWindow>([&] { return setEnv_.window(); }, {QStringLiteral("alt+s"), QStringLiteral("e")},
                               [&](SetEnvWindow& d) {
                                   QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.txtRmtHost));
                                   QVERIFY(key(QStringLiteral("Tab")));
                                   QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.txtRmtPort));
                                   settle();
                                   QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("150"),
                                                    QString::number(other_->port())}));
                                   QTRY_COMPARE_WITH_TIMEOUT(d.txtRmtPort->text(), QString::number(other_->port()),
                                                             HearingMs);
                                   const QPointer<SetEnvWindow> open(&d);
                                   QVERIFY(key(QStringLiteral("Return")));
                                   // Closed by its OK, not by the Escape that would follow.
                                   QTRY_VERIFY_WITH_TIMEOUT(!open || !open->isVisible(), HearingMs);
                               });
        const QString said = hear({QStringLiteral("notification"), QStringLiteral("CONNECT TALVEX28"), OtherUnit});
        QVERIFY(!said.isEmpty());
        QCOMPARE(env_.gRemotePort, qint32(other_->port()));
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

    // Through 状態取得, the relays, polling, the calibration, the range
    // dialog, the set-up dialog and the change of unit, nothing was spoken
    // with a full-width digit or Latin letter, which the synthesizer cannot
    // say.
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
};

QTEST_MAIN(TestScreenReader)
#include "test_screen_reader.moc"
