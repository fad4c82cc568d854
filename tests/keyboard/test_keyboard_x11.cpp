// The main window driven by real key presses on an X display with a window
// manager (run_with_window_manager.sh), against the simulator: the focus
// chain, activation and the window manager's close as an operator meets
// them, also while the unit holds a call. Offscreen they behave
// differently, so this test needs the display.
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/CallLatch.h"
#include "tests/support/UntilIdle.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/main/FrmMain.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

using namespace talvex;

namespace {

// The Modbus control with a record of every call the window makes, on
// the unit's thread, read by the test's.
class RecordingControl : public UnitControl {
public:
    void clear() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }

    QVariant MachineInfo1() override { return rec("MachineInfo1", [&] { return inner_.MachineInfo1(); }); }
    QVariant MachineInfo2() override { return rec("MachineInfo2", [&] { return inner_.MachineInfo2(); }); }
    QVariant MachineInfo6() override { return rec("MachineInfo6", [&] { return inner_.MachineInfo6(); }); }
    void setRemoteHost(const QString& host) override {
        note(QStringLiteral("setRemoteHost(") + host + QLatin1Char(')'));
        inner_.setRemoteHost(host);
    }
    void setRemotePort(qint32 port) override {
        note(QStringLiteral("setRemotePort(%1)").arg(port));
        inner_.setRemotePort(port);
    }
    void setTimeOut(qint32 ms) override {
        note(QStringLiteral("setTimeOut(%1)").arg(ms));
        inner_.setTimeOut(ms);
    }
    QVariant TimeOut() override { return rec("TimeOut", [&] { return inner_.TimeOut(); }); }
    QVariant GetMachineInfo() override { return rec("GetMachineInfo", [&] { return inner_.GetMachineInfo(); }); }
    QVariant GetAin() override { return rec("GetAin", [&] { return inner_.GetAin(); }); }
    QVariant GetBin() override {
        return rec("GetBin", [&] {
            if (CallLatch* l = hold.load())
                l->holding(QVariant())();
            return inner_.GetBin();
        });
    }
    // Holds GetBin on the window's unit thread until the test lets it go.
    std::atomic<CallLatch*> hold{nullptr};
    QVariant SetBo(qint16 a, qint16 b, qint16 c, qint16 d) override {
        return rec("SetBo", [&] { return inner_.SetBo(a, b, c, d); });
    }
    QVariant Calibrate() override { return rec("Calibrate", [&] { return inner_.Calibrate(); }); }
    QVariant SetAinRange(const std::array<qint16, 8>& codes) override {
        return rec("SetAinRange", [&] { return inner_.SetAinRange(codes); });
    }
    QVariant AinVal(qint16& i) override { return rec("AinVal", [&] { return inner_.AinVal(i); }); }
    QVariant BiVal(qint16& i) override { return rec("BiVal", [&] { return inner_.BiVal(i); }); }
    QVariant BoVal(qint16& i) override { return rec("BoVal", [&] { return inner_.BoVal(i); }); }

    int count(const char* call) const {
        const std::lock_guard lock(mutex_);
        return int(calls_.count(QString::fromLatin1(call)));
    }
    // Calls that change the unit or the connection.
    QStringList writes() const {
        const std::lock_guard lock(mutex_);
        QStringList w;
        for (const QString& c : calls_)
            if (c.startsWith(QLatin1String("set")) || c == QLatin1String("SetBo") || c == QLatin1String("Calibrate") ||
                c == QLatin1String("SetAinRange") || c == QLatin1String("GetMachineInfo"))
                w << c;
        return w;
    }

private:
    void note(const QString& call) {
        const std::lock_guard lock(mutex_);
        calls_ << call;
    }
    template <class F>
    QVariant rec(const char* name, F f) {
        note(QString::fromLatin1(name));
        return f();
    }
    mutable std::mutex mutex_;
    QStringList calls_;
    ModbusUnitControl inner_;
};

}  // namespace

class TestKeyboardX11 : public QObject {
    Q_OBJECT

    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    RecordingControl* unit_ = nullptr;  // owned by the window
    std::unique_ptr<FrmMain> w_;
    QString xdotool_;

    // Real key presses to the focused window, through the X server.
    bool keys(const QStringList& args) {
        QProcess p;
        p.start(xdotool_, args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return false;
        }
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    bool key(const QString& k) { return keys({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), k}); }

    QWidget* focus() const { return QApplication::focusWidget(); }

    // Runs `act` on the settings dialog once it is active on screen; `open`
    // presses the keys that open it. Returns when its modal showing ended.
    void onSettingsDialog(const std::function<void()>& open, const std::function<void(SetEnvWindow&)>& act) {
        bool ran = false;
        QTimer poll;
        poll.setInterval(10);
        int ticks = 0;
        connect(&poll, &QTimer::timeout, this, [&] {
            SetEnvWindow* d = setEnv_.window();
            if (++ticks > 500) {  // five seconds: it never came up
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
        });
        poll.start();
        open();
        QTRY_VERIFY_WITH_TIMEOUT(ran && !setEnv_.window(), 5000);
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display with a window manager: run through run_with_window_manager.sh");
        xdotool_ = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xdotool_.isEmpty())
            QSKIP("xdotool not installed (scripts/bootstrap installs it)");
    }

    void init() {
        SimOptions options;
        options.port = 0;
        options.calibrationMs = 0;
        options.contacts = {false, false, false, false};
        sim_ = std::make_unique<UnitSimulator>(options);
        sim_->start();
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), sim_->port(), 3, 2000};
        auto unit = std::make_unique<RecordingControl>();
        unit_ = unit.get();
        w_ = std::make_unique<FrmMain>(std::move(unit), env_, setEnv_);
        w_->show();
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
        QTRY_COMPARE(focus(), w_->cmdGet);
        untilIdle(*w_);  // loading
        unit_->clear();
    }

    void cleanup() {
        w_.reset();
        sim_.reset();
    }

    void spaceTwiceAcquiresTwiceAndSwitchesNoRelay() {
        QVERIFY(key(QStringLiteral("space")));
        QTRY_COMPARE(unit_->count("GetBin"), 1);
        QTRY_COMPARE(focus(), w_->cmdGet);

        QVERIFY(key(QStringLiteral("space")));
        QTRY_COMPARE(unit_->count("GetBin"), 2);
        QTRY_COMPARE(focus(), w_->cmdGet);

        untilIdle(*w_);
        QCOMPARE(unit_->count("SetBo"), 0);
        for (int ch = 0; ch < 4; ++ch)
            QVERIFY(!sim_->relay(ch));
        QCOMPARE(w_->lblBoVal[0]->text(), QStringLiteral("OFF"));
        QVERIFY(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")));
    }

    void returnAcquires() {
        QVERIFY(key(QStringLiteral("Return")));
        QTRY_COMPARE(unit_->count("GetBin"), 1);
        QVERIFY(key(QStringLiteral("KP_Enter")));
        QTRY_COMPARE(unit_->count("GetBin"), 2);
        QTRY_COMPARE(focus(), w_->cmdGet);
        QCOMPARE(unit_->count("SetBo"), 0);
    }

    void calibrationKeepsTheFocus() {
        QVERIFY(key(QStringLiteral("shift+Tab")));  // back from cmdGet to cmdCal
        QTRY_COMPARE(focus(), w_->cmdCal);

        QVERIFY(key(QStringLiteral("space")));
        QTRY_COMPARE(unit_->count("Calibrate"), 1);
        QTRY_COMPARE(focus(), w_->cmdCal);

        QVERIFY(key(QStringLiteral("Return")));
        QTRY_COMPARE(unit_->count("Calibrate"), 2);
        QTRY_COMPARE(focus(), w_->cmdCal);
        QCOMPARE(unit_->count("GetBin"), 0);
        QCOMPARE(unit_->count("SetBo"), 0);
    }

    // While the unit holds 状態取得's call, real Tabs move the focus at once
    // (from the greyed button, which kept it, on to Ch.2 ON), and the run's
    // end leaves it where the operator put it; no relay is switched.
    void tabsMoveTheFocusWhileTheUnitHolds() {
        CallLatch latch;
        unit_->hold = &latch;
        QVERIFY(key(QStringLiteral("space")));
        QTRY_COMPARE(latch.arrived(), 1);  // the key reaches the window through its event loop
        QTRY_VERIFY(!w_->cmdGet->isAvailable());
        QCOMPARE(focus(), w_->cmdGet);
        QVERIFY(keys({"key", "--clearmodifiers", "Tab", "Tab", "Tab"}));
        QTRY_COMPARE(focus(), w_->cmdBoOn[1]);
        const bool stillHeld = !w_->isIdle();
        unit_->hold = nullptr;
        latch.open();
        untilIdle(*w_);
        QVERIFY(stillHeld);
        QCOMPARE(focus(), w_->cmdBoOn[1]);
        QVERIFY(w_->cmdGet->isAvailable());
        QCOMPARE(unit_->count("SetBo"), 0);
        QCOMPARE(unit_->count("GetBin"), 1);
    }

    // Tab onto a relay button and Return: that relay, and only by choice.
    void returnOnAChosenRelayButton() {
        QVERIFY(key(QStringLiteral("Tab")));
        QTRY_COMPARE(focus(), w_->cmdBoOn[0]);
        QVERIFY(key(QStringLiteral("Return")));
        QTRY_VERIFY(sim_->relay(0));
        QCOMPARE(unit_->count("SetBo"), 1);
        QTRY_COMPARE(w_->lblBoVal[0]->text(), QStringLiteral("ON"));
        QCOMPARE(focus(), w_->cmdBoOn[0]);
    }

    // Setup > Environment by its access keys, OK by Return; then opened
    // again, edited and closed with Alt+F4 by the window manager.
    void settingsClosedByAltF4WriteNothing() {
        const auto openByKeys = [this] {
            QVERIFY(key(QStringLiteral("alt+s")));
            QVERIFY(key(QStringLiteral("e")));
        };
        onSettingsDialog(openByKeys, [this](SetEnvWindow& d) {
            QVERIFY(keys({"type", "--delay", "1", "127.0.0.1"}));  // the host box has the focus, all selected
            QTRY_COMPARE(d.txtRmtHost->text(), QStringLiteral("127.0.0.1"));
            QVERIFY(key(QStringLiteral("Return")));
        });
        untilIdle(*w_);  // the unit part after the dialog
        QCOMPARE(setEnv_.mFlgStatus, qint16(-1));
        QVERIFY(unit_->writes().contains(QStringLiteral("setRemoteHost(127.0.0.1)")));

        unit_->clear();
        onSettingsDialog(openByKeys, [this](SetEnvWindow& d) {
            QVERIFY(keys({"type", "--delay", "1", "10.9.9.9"}));
            QTRY_COMPARE(d.txtRmtHost->text(), QStringLiteral("10.9.9.9"));
            QVERIFY(key(QStringLiteral("alt+F4")));
        });
        untilIdle(*w_);
        QCOMPARE(setEnv_.mFlgStatus, qint16(0));
        QCOMPARE(unit_->writes(), QStringList());
        QCOMPARE(env_.gHostIP, QStringLiteral("127.0.0.1"));
        QTRY_VERIFY(w_->isActiveWindow());
    }
};

QTEST_MAIN(TestKeyboardX11)
#include "test_keyboard_x11.moc"
