// The acquisition plan and the unit reader over a scripted control: the
// calls in their one order, what a reading keeps of each, and a reading
// that is whole or not at all.

#include "core/UnitError.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/UnitErrors.h"
#include "unit/AcquisitionPlan.h"
#include "unit/Reading.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex;

namespace {

QStringList fullRun() {
    QStringList c{"GetBin", "MachineInfo1", "MachineInfo2", "MachineInfo6"};
    for (int i = 0; i < 4; ++i)
        c << QStringLiteral("BiVal(%1)").arg(i) << QStringLiteral("BoVal(%1)").arg(i);
    c << "GetAin";
    for (int i = 0; i < 8; ++i)
        c << QStringLiteral("AinVal(%1)").arg(i);
    return c;
}

// A unit whose every value tells its channel.
void script(FakeUnitControl& unit) {
    unit.answer(QStringLiteral("MachineInfo1"), QStringLiteral("TALVEX28"));
    unit.answer(QStringLiteral("MachineInfo2"), QStringLiteral("Rev.1.00"));
    unit.answer(QStringLiteral("MachineInfo6"), QStringLiteral("ユニット"));
    unit.answer(QStringLiteral("GetAin"), qint32(-1));
    for (int i = 0; i < 8; ++i)
        unit.answer(QStringLiteral("AinVal(%1)").arg(i), qint32(i * 1000 - 250));
    for (int i = 0; i < 4; ++i) {
        unit.answer(QStringLiteral("BiVal(%1)").arg(i), qint16(i % 2));
        unit.answer(QStringLiteral("BoVal(%1)").arg(i), qint16(i == 2));
    }
}

TEST(UnitReader, makesThePlansCallsAndKeepsEachAnswer) {
    FakeUnitControl unit;
    script(unit);
    const unit::Reading r = unit::acquire(unit);
    EXPECT_EQ(unit.calls, fullRun());
    EXPECT_EQ(r.model, QStringLiteral("TALVEX28"));
    EXPECT_EQ(r.firmware, QStringLiteral("Rev.1.00"));
    EXPECT_EQ(r.name, QStringLiteral("ユニット"));
    EXPECT_TRUE(r.analogReady);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(r.analog[i], qint32(i) * 1000 - 250) << "Ch." << i + 1;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.contacts[i], i % 2 == 1) << "Ch." << i + 1;
        EXPECT_EQ(r.relays[i], i == 2) << "Ch." << i + 1;
    }
}

TEST(UnitReader, readsNoAnalogValueWhenGetAinSaysTheyAreNotReady) {
    FakeUnitControl unit;
    script(unit);
    unit.answer(QStringLiteral("GetAin"), qint32(0));
    const unit::Reading r = unit::acquire(unit);
    EXPECT_EQ(unit.calls, fullRun().mid(0, 13));
    EXPECT_FALSE(r.analogReady);
    EXPECT_EQ(r.analog, (std::array<qint32, 8>{}));
}

struct FailureCase {
    const char* name;
    const char* call;  // the call that raises
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UnitReaderFailure : public ::testing::TestWithParam<FailureCase> {};

// The first failure ends the reading with its error: no call after it.
TEST_P(UnitReaderFailure, raisesTheFirstFailureAndStops) {
    FakeUnitControl unit;
    script(unit);
    unit.fail(QString::fromLatin1(GetParam().call), err::Timeout, QStringLiteral("応答なし"));
    EXPECT_EQ(raised([&] { unit::acquire(unit); }), err::Timeout);
    const QStringList all = fullRun();
    EXPECT_EQ(unit.calls, all.mid(0, all.indexOf(QString::fromLatin1(GetParam().call)) + 1));
}

INSTANTIATE_TEST_SUITE_P(Calls, UnitReaderFailure,
                         ::testing::Values(FailureCase{"getBin", "GetBin"}, FailureCase{"info2", "MachineInfo2"},
                                           FailureCase{"relay3", "BoVal(2)"}, FailureCase{"getAin", "GetAin"},
                                           FailureCase{"lastAnalog", "AinVal(7)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each identification call is named before it is made, so that a report
// can say which one raised.
TEST(Identification, namesEachCallBeforeMakingIt) {
    FakeUnitControl unit;
    script(unit);
    QStringList named;
    const unit::Identification id = unit::readIdentification(unit, [&](const QString& call) {
        named << call;
        EXPECT_EQ(unit.calls.size(), named.size() - 1) << "named after the call was made: " << call.toStdString();
    });
    EXPECT_EQ(named, QStringList({"MachineInfo1", "MachineInfo2", "MachineInfo6"}));
    EXPECT_EQ(unit.calls, named);
    EXPECT_EQ(id.name, QStringLiteral("ユニット"));
}

}  // namespace
