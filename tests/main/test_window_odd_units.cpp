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

#include <QApplication>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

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

using oddunits::OddUnit;

void PrintTo(const OddUnit& u, std::ostream* os) { *os << u.name; }

class WindowOddUnits : public ::testing::TestWithParam<OddUnit> {};

TEST_P(WindowOddUnits, oneVerdictAndAtMostThreeConnectionsAPress) {
    const OddUnit& u = GetParam();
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

    std::vector<qint32> errors;
    for (int i = 0; i < oddunits::Operations; ++i) {
        const auto before = sim.connectionsAccepted();
        w.cmdGet->click();
        untilIdle(w);
        EXPECT_LE(sim.connectionsAccepted() - before, 3u) << "press " << i;
        errors.push_back(firstError(w));
    }
    EXPECT_EQ(errors[0], u.error);
    if (u.error == 0)
        EXPECT_TRUE(w.statusText().startsWith(QStringLiteral("CONNECT"))) << w.statusText().toStdString();
    for (int i = 1; i < oddunits::Operations; ++i)
        EXPECT_TRUE(errors[std::size_t(i)] == u.error || errors[std::size_t(i)] == err::Retrying)
            << "press " << i << ": " << errors[std::size_t(i)];
}

INSTANTIATE_TEST_SUITE_P(Table, WindowOddUnits, ::testing::ValuesIn(oddunits::Table),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// GoogleTest rather than QtTest: QtTest's watchdog thread ends with a wake-up
// that ThreadSanitizer cannot follow through Qt's own locks.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");  // also when CTest lists the tests
    QApplication app(argc, argv);
    registerFontSubstitutions();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
