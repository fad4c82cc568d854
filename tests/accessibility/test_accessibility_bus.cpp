// What a screen reader gets of the main window and the range dialog, read
// through the real AT-SPI bus (run_on_bus.sh: Xvfb, openbox, a private
// D-Bus session with the accessibility bus, Qt's Linux bridge, pyatspi),
// after acquisitions against the simulator and while the unit holds a call,
// and the events it sends there while polling. In-process QAccessible answers
// are not enough: the bridge passes on only some of them.
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/CallLatch.h"
#include "tests/support/UntilIdle.h"
#include "tests/support/WhileShowing.h"
#include "ui/common/SpokenText.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SetRangeWindow.h"
#include "ui/main/FrmMain.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

using namespace talvex;

namespace {

struct Node {
    QString role;
    QString name;
    QString description;
    QStringList labelledBy;
};

struct Event {
    QString type;
    QString role;
    QString name;
};

// The Modbus control, whose GetBin a test can hold on the window's unit
// thread until it lets it go.
class HoldingControl : public ModbusUnitControl {
public:
    std::atomic<CallLatch*> latch{nullptr};
    QVariant GetBin() override {
        if (CallLatch* l = latch.load())
            l->holding(QVariant())();
        return ModbusUnitControl::GetBin();
    }
    QVariant Calibrate() override {
        if (CallLatch* l = latch.load())
            l->holding(QVariant())();
        return ModbusUnitControl::Calibrate();
    }
};

}  // namespace

class TestAccessibilityBus : public QObject {
    Q_OBJECT

    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    std::unique_ptr<FrmMain> w_;
    HoldingControl* control_ = nullptr;  // owned by the window

    // The application's tree as read_tree.py prints it. The event loop runs
    // meanwhile, so the bridge can answer.
    QList<Node> readTree() {
        QList<Node> nodes;
        QProcess p;
        QSignalSpy finished(&p, &QProcess::finished);
        p.start(qEnvironmentVariable("TALVEX_PYTHON", QStringLiteral("python3")),
                {qEnvironmentVariable("TALVEX_READ_TREE"), QCoreApplication::applicationName()});
        if (!finished.wait(60000)) {
            p.kill();
            p.waitForFinished(5000);
            qWarning("read_tree.py did not finish");
            return nodes;
        }
        const QByteArray err = p.readAllStandardError();
        if (p.exitCode() != 0)
            qWarning("read_tree.py: %s", err.constData());
        for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                nodes.append({o[QStringLiteral("role")].toString(), o[QStringLiteral("name")].toString(),
                              o[QStringLiteral("description")].toString(),
                              o[QStringLiteral("labelled_by")].toVariant().toStringList()});
        }
        return nodes;
    }

    // The events the application sends over the bus while `act` runs, as
    // read_events.py hears them; the event loop runs meanwhile.
    QList<Event> eventsDuring(const std::function<void()>& act) {
        QList<Event> events;
        QProcess p;
        p.start(qEnvironmentVariable("TALVEX_PYTHON", QStringLiteral("python3")),
                {qEnvironmentVariable("TALVEX_READ_EVENTS"), QCoreApplication::applicationName()});
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("ready\n") && waited.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
            QTest::qWait(20);
            out += p.readAllStandardOutput();
        }
        if (!out.contains("ready\n")) {
            p.kill();
            p.waitForFinished(5000);
            qWarning("read_events.py never listened: %s", p.readAllStandardError().constData());
            return events;
        }
        act();
        // Long past the turn of the event loop in which the window tells
        // what changed, and the bus's delivery.
        QTest::qWait(1500);
        p.closeWriteChannel();
        QSignalSpy finished(&p, &QProcess::finished);
        if (p.state() != QProcess::NotRunning && !finished.wait(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        out += p.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                events.append({o[QStringLiteral("type")].toString(), o[QStringLiteral("role")].toString(),
                               o[QStringLiteral("name")].toString()});
        }
        return events;
    }

    static QString described(const QList<Event>& events) {
        QStringList lines;
        for (const Event& e : events)
            lines << e.type + QLatin1Char(' ') + e.role + QLatin1Char(' ') + e.name;
        return lines.join(QLatin1Char('\n'));
    }

    // The one node named `name` exactly, or one whose name starts so.
    static QList<Node> named(const QList<Node>& nodes, const QString& prefix) {
        QList<Node> found;
        for (const Node& n : nodes)
            if (n.name.startsWith(prefix))
                found << n;
        return found;
    }

    static QList<std::pair<Readout, int>> allReadouts() {
        QList<std::pair<Readout, int>> all;
        for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
            for (int i = 0; i < readoutCount(g); ++i)
                all.append({g, i});
        return all;
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("TALVEX_READ_TREE"))
            QSKIP("needs the accessibility bus on an X display: run through run_on_bus.sh");
        SimOptions options;
        options.port = 0;
        options.calibrationMs = 0;
        for (int i = 0; i < 8; ++i)
            options.analog[std::size_t(i)] = i % 2 ? -250 * (i + 1) : 1854052 + i;
        options.contacts = {true, false, true, false};
        sim_ = std::make_unique<UnitSimulator>(options);
        sim_->start();
        sim_->setRelay(1, true);
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), sim_->port(), 3, 2000};
        auto control = std::make_unique<HoldingControl>();
        control_ = control.get();
        w_ = std::make_unique<FrmMain>(std::move(control), env_, setEnv_);
        w_->show();
        untilIdle(*w_);  // loading
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
    }

    void cleanupTestCase() {
        w_.reset();
        sim_.reset();
    }

    // After a good acquisition every readout is heard with its value, fresh;
    // the buttons by their names; the status line with its text.
    void readoutsHeardAfterAnAcquisition() {
        w_->cmdGet->click();
        untilIdle(*w_);
        QVERIFY(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")));
        const QList<Node> tree = readTree();
        QVERIFY(!tree.isEmpty());

        const QStringList shown = {QStringLiteral("1854052"), QStringLiteral("-500"),   QStringLiteral("1854054"),
                                   QStringLiteral("-1000"),   QStringLiteral("1854056"), QStringLiteral("-1500"),
                                   QStringLiteral("1854058"), QStringLiteral("-2000")};
        // Heard in volts, as the ranges are given.
        const QStringList heard = {QStringLiteral("1.854052 V"), QStringLiteral("-0.000500 V"), QStringLiteral("1.854054 V"),
                                   QStringLiteral("-0.001000 V"), QStringLiteral("1.854056 V"), QStringLiteral("-0.001500 V"),
                                   QStringLiteral("1.854058 V"), QStringLiteral("-0.002000 V")};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(w_->lblAinVal[i]->text(), shown[i]);
        QCOMPARE(w_->lblBiVal[0]->text(), QStringLiteral("ON"));
        QCOMPARE(w_->lblBoVal[1]->text(), QStringLiteral("ON"));

        for (const auto& [group, index] : allReadouts()) {
            const QString text = group == Readout::Ain ? heard[index] : w_->readout(group, index);
            const QList<Node> found = named(tree, readoutName(group, index) + QLatin1Char(' '));
            QCOMPARE(found.size(), 1);
            QCOMPARE(found[0].role, QStringLiteral("label"));
            QCOMPARE(found[0].name, readoutName(group, index) + QLatin1Char(' ') + text);
            // Fresh: nothing in the description that each poll would change.
            QCOMPARE(found[0].description, QString());
        }

        // Named in the half-width forms a synthesizer says.
        for (const QString& button : {QStringLiteral("状態取得"), QStringLiteral("A/D校正"), QStringLiteral("Ch.1 リレー ON"),
                                      QStringLiteral("Ch.4 リレー OFF")}) {
            bool heard = false;
            for (const Node& n : tree)
                heard = heard || (n.name == button && n.role == QStringLiteral("push button"));
            QVERIFY2(heard, qPrintable(button));
        }
        const QList<Node> status = named(tree, QStringLiteral("ステータス "));
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0].name, QStringLiteral("ステータス ") + w_->sbrPanel1->text());
        QVERIFY(status[0].description.startsWith(w_->sbrPanel1->text()));
        QVERIFY2(!status[0].description.contains(QStringLiteral("最終正常取得：")), qPrintable(status[0].description));

        // The unnamed before: the menu bar, the status bar, the menus.
        for (const auto& [role, name] : {std::pair{QStringLiteral("menu bar"), QStringLiteral("メニューバー")},
                                         std::pair{QStringLiteral("status bar"), QStringLiteral("ステータスバー")}}) {
            bool heardIt = false;
            for (const Node& n : tree)
                heardIt = heardIt || (n.role == role && n.name == name);
            QVERIFY2(heardIt, qPrintable(role));
        }
        for (const Node& n : tree)
            if (n.role == QStringLiteral("menu bar") || n.role == QStringLiteral("status bar") ||
                n.role == QStringLiteral("popup menu") || n.role == QStringLiteral("menu"))
                QVERIFY2(!n.name.isEmpty(), qPrintable(n.role));
    }

    // While the unit holds 状態取得's first call, the bridge still answers:
    // the whole tree is read over the bus before the call is let go.
    void treeReadWhileTheUnitHoldsACall() {
        CallLatch latch;
        control_->latch = &latch;
        w_->cmdGet->click();
        latch.waitForCalls();
        const QList<Node> tree = readTree();
        const bool stillHeld = !w_->isIdle() && latch.arrived() == 1;
        control_->latch = nullptr;
        latch.open();
        untilIdle(*w_);
        QVERIFY(stillHeld);
        QCOMPARE(named(tree, QStringLiteral("ステータス ")).size(), 1);
        bool get = false;
        for (const Node& n : tree)
            get = get || n.name == QStringLiteral("状態取得");
        QVERIFY(get);
    }

    // Polls that change nothing send next to nothing over the bus, in an
    // outage too; a changed readout sends one event, its new name.
    void quietBusWhilePolling() {
        w_->cmdGet->click();
        untilIdle(*w_);
        QTest::qWait(500);
        constexpr int Polls = 5;
        const QList<Event> quiet = eventsDuring([&] {
            for (int i = 0; i < Polls; ++i) {
                w_->polling().tmrDateGet_Timer();
                untilIdle(*w_);
                QTest::qWait(200);
            }
        });
        qInfo("%d events on the bus in %d polls that change nothing", int(quiet.size()), Polls);
        QVERIFY2(quiet.size() <= 2 * Polls, qPrintable(described(quiet)));

        sim_->setAnalogValue(0, 1000000);
        const QList<Event> changed = eventsDuring([&] {
            w_->polling().tmrDateGet_Timer();
            untilIdle(*w_);
        });
        QCOMPARE(w_->lblAinVal[0]->text(), QStringLiteral("1000000"));
        QVERIFY2(changed.size() == 1, qPrintable(described(changed)));
        QCOMPARE(changed[0].type, QStringLiteral("object:property-change:accessible-name"));
        QCOMPARE(changed[0].name, QStringLiteral("アナログ入力 Ch.1 1.000000 V"));

        // In an outage, once it has begun, each failed poll is as quiet.
        sim_->setRefuseConnections(true);
        sim_->dropConnections();
        w_->polling().tmrDateGet_Timer();
        w_->polling().tmrDateGet_Timer();
        untilIdle(*w_);
        QVERIFY(w_->statusText().startsWith(QStringLiteral("エラー：")));
        QTest::qWait(1500);  // the outage's start told and delivered
        const QList<Event> outage = eventsDuring([&] {
            for (int i = 0; i < Polls; ++i) {
                w_->polling().tmrDateGet_Timer();
                untilIdle(*w_);
                QTest::qWait(200);
            }
        });
        qInfo("%d events on the bus in %d failing polls of an outage", int(outage.size()), Polls);
        QVERIFY2(outage.size() <= 2 * Polls, qPrintable(described(outage)));
        sim_->setRefuseConnections(false);
    }

    static int focusEvents(const QList<Event>& events) {
        int n = 0;
        for (const Event& e : events)
            n += e.type.startsWith(QLatin1String("focus")) || e.type.contains(QLatin1String(":focused"));
        return n;
    }

    void pressSendsNoFocusEvent_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("状態取得") << "cmdGet";
        QTest::newRow("A/D校正") << "cmdCal";
    }

    // A press of 状態取得 or Ａ/Ｄ校正 sends no focus event over the bus while
    // the unit holds its call and after (a screen reader speaks each one);
    // a Shift+Tab and a Tab back, to show what is counted, send some.
    void pressSendsNoFocusEvent() {
        QFETCH(QString, button);
        auto* b = w_->findChild<QPushButton*>(button);
        QVERIFY(b);
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
        b->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b));
        QTest::qWait(500);  // the focus told and delivered before listening
        bool held = false;
        const QList<Event> pressed = eventsDuring([&] {
            CallLatch latch;
            control_->latch = &latch;
            QTest::keyClick(b, Qt::Key_Space);
            // The key reaches the button through the event loop, once the
            // bridge has offered it to assistive tools.
            QTRY_COMPARE(latch.arrived(), 1);
            QTest::qWait(300);  // the bridge tells what the greying changed
            held = !w_->isIdle() && QApplication::focusWidget() == b;
            control_->latch = nullptr;
            latch.open();
            untilIdle(*w_);
        });
        QVERIFY(held);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b));
        qInfo("%d focus events on the bus over a press of %s", focusEvents(pressed), qPrintable(button));
        QVERIFY2(focusEvents(pressed) == 0, qPrintable(described(pressed)));

        const QList<Event> moved = eventsDuring([&] {
            QTest::keyClick(b, Qt::Key_Tab, Qt::ShiftModifier);
            QTRY_VERIFY(QApplication::focusWidget() != b);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b));
        });
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b));
        QVERIFY2(focusEvents(moved) >= 2, qPrintable(described(moved)));
    }

    // The unit stops answering: every readout keeps its value and is heard
    // as old; the status tooltip tells since when.
    void oldValuesHeardAsOld() {
        sim_->stop();
        w_->cmdGet->click();
        untilIdle(*w_);
        QVERIFY(w_->statusText().startsWith(QStringLiteral("エラー：")));
        const QList<Node> tree = readTree();
        for (const auto& [group, index] : allReadouts()) {
            const QList<Node> found = named(tree, readoutName(group, index) + QLatin1Char(' '));
            QCOMPARE(found.size(), 1);
            QVERIFY2(found[0].name.endsWith(QStringLiteral("（古い値）")), qPrintable(found[0].name));
            QVERIFY2(found[0].description.contains(QStringLiteral("灰色：最後の取得で更新されませんでした")),
                     qPrintable(found[0].description));
            QVERIFY2(found[0].description.startsWith(QStringLiteral("取得：")), qPrintable(found[0].description));
        }
        const QList<Node> status = named(tree, QStringLiteral("ステータス "));
        QCOMPARE(status.size(), 1);
        QVERIFY2(status[0].description.contains(QStringLiteral("取得失敗中：")), qPrintable(status[0].description));
        QVERIFY(status[0].description.contains(QStringLiteral("取得の失敗が始まりました")));
    }

    // The range dialog's sixteen lists are combo boxes named by their item,
    // in its half-width forms, and labelled by channel, column and item.
    void rangeListsLabelledByChannelAndColumn() {
        FrmSetRange& form = w_->frmSetRange();
        whileShowing(
            form,
            [&](SetRangeWindow& d) {
                d.cboRate[2]->setCurrentIndex(0);
                const QList<Node> tree = readTree();
                for (int i = 0; i < 8; ++i) {
                    // The label in the half-width forms a synthesizer says.
                    const QString rate = i == 2 ? QStringLiteral("1.88Hz") : QStringLiteral("15.0Hz");
                    for (const auto& [box, item] :
                         {std::pair{d.cboRange[i], QStringLiteral("レンジ 0~+2.5V")},
                          std::pair{d.cboRate[i], QStringLiteral("レート ") + rate}}) {
                        const QString label = QStringLiteral("Ch.%1 ").arg(i + 1) + item;
                        QList<Node> found;
                        for (const Node& n : tree)
                            if (n.labelledBy.contains(label))
                                found << n;
                        QCOMPARE(found.size(), 1);
                        QCOMPARE(found[0].role, QStringLiteral("combo box"));
                        QCOMPARE(found[0].name, speakable(box->currentText()));
                        QCOMPARE(found[0].labelledBy, QStringList{label});
                    }
                }
                bool rate3 = false;
                for (const Node& n : tree)
                    rate3 = rate3 || n.labelledBy == QStringList{QStringLiteral("Ch.3 レート 1.88Hz")};
                QVERIFY(rate3);
                d.cmdCansel->click();
            },
            [&] { form.Show(w_.get()); });
        form.Unload();
    }
};

QTEST_MAIN(TestAccessibilityBus)
#include "test_accessibility_bus.moc"
