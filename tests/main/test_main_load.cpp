#include "core/EnvSettings.h"
#include "tests/main/support/FakeMainView.h"
#include "tests/support/FakeUnitControl.h"
#include "ui/main/MainWindowLoad.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

TEST(MainWindowLoad, BlanksInOrderThenWritesHostPortTimeout) {
    FakeMainView view;
    view.setAll(Readout::Ain, QStringLiteral("x"));
    view.setAll(Readout::Bi, QStringLiteral("x"));
    view.setAll(Readout::Bo, QStringLiteral("x"));
    FakeUnitControl unit;
    const EnvSettings env{QStringLiteral("10.0.0.7"), 502, 3, 8000};

    loadMainWindow(view, unit, env);

    QStringList blanks;
    for (int i = 0; i < 8; ++i)
        blanks << QStringLiteral("setReadout(Ain,%1,)").arg(i);
    for (int i = 0; i < 4; ++i)
        blanks << QStringLiteral("setReadout(Bi,%1,)").arg(i) << QStringLiteral("setReadout(Bo,%1,)").arg(i);
    EXPECT_EQ(view.events, blanks);
    EXPECT_EQ(unit.calls, QStringList({"setRemoteHost(10.0.0.7)", "setRemotePort(502)", "setTimeOut(8000)"}));
    for (const QString& a : view.ain)
        EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(view.status.isEmpty());
    EXPECT_FALSE(view.checked);
    EXPECT_FALSE(view.enabled);
}

TEST(MainWindowLoad, PassesHostAndNumbersUnchanged) {
    FakeMainView view;
    FakeUnitControl unit;
    const EnvSettings env{QStringLiteral(" host name "), -1, 0, 0};
    loadMainWindow(view, unit, env);
    EXPECT_EQ(unit.remoteHost, QStringLiteral(" host name "));
    EXPECT_EQ(unit.remotePort, -1);
    EXPECT_EQ(unit.timeOut, 0);
    EXPECT_FALSE(unit.calls.contains(QStringLiteral("GetMachineInfo")));
}

}  // namespace
