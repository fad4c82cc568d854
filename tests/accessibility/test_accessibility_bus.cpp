// What a screen reader gets of the main window and the range dialog, read
// through the real AT-SPI bus (run_on_bus.sh: Xvfb, openbox, a private
// D-Bus session with the accessibility bus, Qt's Linux bridge, pyatspi),
// after acquisitions against the simulator. In-process QAccessible answers
// are not enough: the bridge passes on only some of them.
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/WhileShowing.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SetRangeWindow.h"
#include "ui/main/FrmMain.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace talvex;

namespace {

struct Node {
    QString role;
    QString name;
    QString description;
};

}  // namespace

class TestAccessibilityBus : public QObject {
    Q_OBJECT

    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    std::unique_ptr<FrmMain> w_;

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
                              o[QStringLiteral("description")].toString()});
        }
        return nodes;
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
        w_ = std::make_unique<FrmMain>(std::make_unique<ModbusUnitControl>(), env_, setEnv_);
        w_->show();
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
        QVERIFY(w_->statusText().startsWith(QStringLiteral("CONNECT TALVEX28")));
        const QList<Node> tree = readTree();
        QVERIFY(!tree.isEmpty());

        const QStringList shown = {QStringLiteral("1854052"), QStringLiteral("-500"),   QStringLiteral("1854054"),
                                   QStringLiteral("-1000"),   QStringLiteral("1854056"), QStringLiteral("-1500"),
                                   QStringLiteral("1854058"), QStringLiteral("-2000")};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(w_->lblAinVal[i]->text(), shown[i]);
        QCOMPARE(w_->lblBiVal[0]->text(), QStringLiteral("ON"));
        QCOMPARE(w_->lblBoVal[1]->text(), QStringLiteral("ON"));

        for (const auto& [group, index] : allReadouts()) {
            const QString text = w_->readout(group, index);
            const QList<Node> found = named(tree, readoutName(group, index) + QLatin1Char(' '));
            QCOMPARE(found.size(), 1);
            QCOMPARE(found[0].role, QStringLiteral("label"));
            QCOMPARE(found[0].name, readoutName(group, index) + QLatin1Char(' ') + text);
            QVERIFY2(found[0].description.startsWith(readoutName(group, index) + QLatin1Char('\n')),
                     qPrintable(found[0].description));
            QVERIFY(!found[0].description.contains(QStringLiteral("灰色")));
        }
        const QList<Node> ain1 = named(tree, QStringLiteral("アナログ入力 Ch.1 "));
        QVERIFY2(ain1[0].description.contains(QStringLiteral("1.854052 V（1854052 µV）")), qPrintable(ain1[0].description));

        for (const QString& button : {QStringLiteral("状態取得"), QStringLiteral("Ａ/Ｄ校正"), QStringLiteral("Ch.1 リレー ＯＮ"),
                                      QStringLiteral("Ch.4 リレー ＯＦＦ")}) {
            bool heard = false;
            for (const Node& n : tree)
                heard = heard || (n.name == button && n.role == QStringLiteral("push button"));
            QVERIFY2(heard, qPrintable(button));
        }
        const QList<Node> status = named(tree, QStringLiteral("ステータス "));
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0].name, QStringLiteral("ステータス ") + w_->sbrPanel1->text());
        QVERIFY(status[0].description.contains(QStringLiteral("最終正常取得：")));
    }

    // The unit stops answering: every readout keeps its value and is heard
    // as old; the status tooltip tells since when.
    void oldValuesHeardAsOld() {
        sim_->stop();
        w_->cmdGet->click();
        QVERIFY(w_->statusText().startsWith(QStringLiteral("エラー：")));
        const QList<Node> tree = readTree();
        for (const auto& [group, index] : allReadouts()) {
            const QList<Node> found = named(tree, readoutName(group, index) + QLatin1Char(' '));
            QCOMPARE(found.size(), 1);
            QCOMPARE(found[0].name,
                     readoutName(group, index) + QLatin1Char(' ') + w_->readout(group, index) + QStringLiteral("（古い値）"));
            QVERIFY2(found[0].description.contains(QStringLiteral("灰色：最後の取得で更新されませんでした")),
                     qPrintable(found[0].description));
        }
        const QList<Node> status = named(tree, QStringLiteral("ステータス "));
        QCOMPARE(status.size(), 1);
        QVERIFY2(status[0].description.contains(QStringLiteral("取得失敗中：")), qPrintable(status[0].description));
        QVERIFY(status[0].description.contains(QStringLiteral("取得の失敗が始まりました")));
    }

    // The range dialog's sixteen lists are heard by channel and column,
    // with the item each shows.
    void rangeListsNamedByChannelAndColumn() {
        FrmSetRange& form = w_->frmSetRange();
        whileShowing(
            form,
            [&](SetRangeWindow& d) {
                d.cboRate[2]->setCurrentIndex(0);
                const QList<Node> tree = readTree();
                for (int i = 0; i < 8; ++i) {
                    for (const auto& [box, column] : {std::pair{d.cboRange[i], QStringLiteral("レンジ")},
                                                      std::pair{d.cboRate[i], QStringLiteral("レート")}}) {
                        const QString name = QStringLiteral("Ch.%1 ").arg(i + 1) + column;
                        const QList<Node> found = named(tree, name + QLatin1Char(' '));
                        QCOMPARE(found.size(), 1);
                        QCOMPARE(found[0].role, QStringLiteral("combo box"));
                        QCOMPARE(found[0].name, name + QLatin1Char(' ') + box->currentText());
                    }
                }
                QCOMPARE(named(tree, QStringLiteral("Ch.3 レート ")).value(0).name, QStringLiteral("Ch.3 レート １．８８Hz"));
                d.cmdCansel->click();
            },
            [&] { form.Show(w_.get()); });
        form.Unload();
    }
};

QTEST_MAIN(TestAccessibilityBus)
#include "test_accessibility_bus.moc"
