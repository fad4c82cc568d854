// The window's driver (its unit thread over the Modbus control) against
// the odd units that talvex28ctl's control and the exporter's pool read in
// tests/exporter/test_odd_unit_verdicts: the same verdict, in the first
// report of 状態取得's run, and at most three connections a press.
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/OddUnits.h"
#include "tests/support/UntilIdle.h"
#include "ui/common/Fonts.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <chrono>
#include <memory>

using namespace talvex;

namespace {

// The number of the run's first report ("GetBin: エラー：'…' (number)"), 0
// when it reported nothing.
qint32 firstError(const FrmMain& w) {
    const QStringList& reports = w.sbrPanel1->reports();
    if (reports.isEmpty())
        return 0;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("' \\((-?\\d+)\\)")).match(reports.first());
    return m.hasMatch() ? m.captured(1).toInt() : 1;  // 1: a report without a number
}

}  // namespace

class TestWindowOddUnits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerFontSubstitutions(); }

    void oneVerdictAndAtMostThreeConnectionsAPress_data() {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < oddunits::Table.size(); ++i)
            QTest::newRow(oddunits::Table[i].name) << int(i);
    }

    void oneVerdictAndAtMostThreeConnectionsAPress() {
        QFETCH(int, row);
        const oddunits::OddUnit& u = oddunits::Table[std::size_t(row)];
        SimOptions options;
        options.port = 0;
        UnitSimulator sim(options);
        sim.start();
        sim.setFault(oddunits::faultOf(u));
        EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 3, oddunits::TimeoutMs};
        FrmSetEnv setEnv;
        // An outage's look waits an hour, so that every connection is a press's.
        auto control = std::make_unique<ModbusUnitControl>(
            LinkOptions{.probePause = [](qint32) -> std::chrono::milliseconds { return std::chrono::hours(1); }});
        FrmMain w(std::move(control), env, setEnv);
        untilIdle(w);  // loading

        QList<qint32> errors;
        for (int i = 0; i < oddunits::Operations; ++i) {
            const auto before = sim.connectionsAccepted();
            w.cmdGet->click();
            untilIdle(w);
            QVERIFY2(sim.connectionsAccepted() - before <= 3, qPrintable(QStringLiteral("press %1").arg(i)));
            errors << firstError(w);
        }
        QCOMPARE(errors[0], u.error);
        if (u.error == 0)
            QVERIFY2(w.statusText().startsWith(QStringLiteral("CONNECT")), qPrintable(w.statusText()));
        for (int i = 1; i < oddunits::Operations; ++i)
            QVERIFY2(errors[i] == u.error || errors[i] == err::Retrying, qPrintable(QString::number(errors[i])));
    }
};

QTEST_MAIN(TestWindowOddUnits)
#include "test_window_odd_units.moc"
