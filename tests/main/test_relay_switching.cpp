#include "core/UnitError.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/RelaySwitching.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

QStringList readBack() {
    return {QStringLiteral("BoVal(0)"), QStringLiteral("BoVal(1)"), QStringLiteral("BoVal(2)"),
            QStringLiteral("BoVal(3)")};
}

class Relays : public testing::Test, protected SequenceRig {
protected:
    Relays() {
        view.setAll(Readout::Bo, QStringLiteral("old"));
        view.status = Connect;
    }

    QStringList boTexts() const {
        QStringList t;
        for (const QString& s : view.bo)
            t << s;
        return t;
    }

    RelaySwitching relays{unit, view, status};
};

// --- Codes sent --------------------------------------------------------------

struct CodeCase {
    const char* name;
    bool on;
    qint16 index;
    const char* setBo;
};

class RelayCodes : public Relays, public testing::WithParamInterface<CodeCase> {};

TEST_P(RelayCodes, PressedRelayGetsItsCodeOthersKeepTheirs) {
    const CodeCase& c = GetParam();
    if (c.on)
        relays.cmdBoOn_Click(c.index);
    else
        relays.cmdBoOff_Click(c.index);

    EXPECT_EQ(unit.calls, QStringList{QString::fromLatin1(c.setBo)} + readBack());
    EXPECT_TRUE(view.reports().isEmpty());
    EXPECT_EQ(view.status, Connect);  // a clean press leaves the status line alone
}

INSTANTIATE_TEST_SUITE_P(Table, RelayCodes,
                         testing::Values(CodeCase{"On0", true, 0, "SetBo(1,-1,-1,-1)"},
                                         CodeCase{"On1", true, 1, "SetBo(-1,1,-1,-1)"},
                                         CodeCase{"On2", true, 2, "SetBo(-1,-1,1,-1)"},
                                         CodeCase{"On3", true, 3, "SetBo(-1,-1,-1,1)"},
                                         CodeCase{"Off0", false, 0, "SetBo(0,-1,-1,-1)"},
                                         CodeCase{"Off1", false, 1, "SetBo(-1,0,-1,-1)"},
                                         CodeCase{"Off2", false, 2, "SetBo(-1,-1,0,-1)"},
                                         CodeCase{"Off3", false, 3, "SetBo(-1,-1,-1,0)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Read-back ---------------------------------------------------------------

struct StateCase {
    const char* name;
    QVariant answer;
    const char* shown;
};

class RelayReadBack : public Relays, public testing::WithParamInterface<StateCase> {};

TEST_P(RelayReadBack, OnlyOneIsOn) {
    unit.answer(QStringLiteral("BoVal(2)"), GetParam().answer);
    relays.cmdBoOn_Click(2);
    EXPECT_EQ(view.bo[2].toStdString(), GetParam().shown);
    EXPECT_EQ(view.bo[0], QStringLiteral("OFF"));  // the fake's default 0
    EXPECT_TRUE(view.reports().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReadBack,
                         testing::Values(StateCase{"One", 1, "ON"}, StateCase{"Zero", 0, "OFF"},
                                         StateCase{"Two", 2, "OFF"}, StateCase{"MinusOne", -1, "OFF"},
                                         StateCase{"FractionRoundsToOne", 1.4, "ON"},
                                         StateCase{"HalfRoundsToEvenZero", 0.5, "OFF"},
                                         StateCase{"HalfRoundsToEvenTwo", 1.5, "OFF"},
                                         StateCase{"NumericText", QStringLiteral("1"), "ON"},
                                         StateCase{"TrueIsMinusOne", true, "OFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relays, BusyCursorAroundThePress) {
    relays.cmdBoOff_Click(0);
    // Nothing else: no button disabled, polling left alone, no status text.
    EXPECT_EQ(view.events, (QStringList{"setBusyCursor(1)", "setReadout(Bo,0,OFF)", "setReadout(Bo,1,OFF)",
                                        "setReadout(Bo,2,OFF)", "setReadout(Bo,3,OFF)", "setBusyCursor(0)"}));
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(boTexts(), (QStringList{"OFF", "OFF", "OFF", "OFF"}));
}

// --- Failures, statement by statement -----------------------------------------

struct FailCase {
    const char* name;
    std::function<void(FakeUnitControl&, FakeMainView&)> arrange;
    QStringList boAfter;  // readouts after pressing ON under Ch.2
    const char* lastReport;
};

class RelayFailure : public Relays, public testing::WithParamInterface<FailCase> {};

TEST_P(RelayFailure, ReportedAndThePressGoesOn) {
    // Every relay reads back as ON unless the case says otherwise.
    unit.answer(QStringLiteral("BoVal"), 1);
    GetParam().arrange(unit, view);

    relays.cmdBoOn_Click(1);

    EXPECT_EQ(unit.calls, QStringList{QStringLiteral("SetBo(-1,1,-1,-1)")} + readBack());
    EXPECT_EQ(boTexts(), GetParam().boAfter);
    ASSERT_EQ(view.reports().size(), 1);
    EXPECT_EQ(view.status.toStdString(), GetParam().lastReport);
    // Only a failed restore leaves the wait cursor up.
    EXPECT_EQ(view.busy, GetParam().name == std::string("RestoringCursor"));
}

const auto Fail = [](const char* key) {
    return [key](FakeUnitControl& u, FakeMainView&) {
        u.fail(QString::fromLatin1(key), err::Timeout, QStringLiteral("応答がありません。"));
    };
};
const auto FailView = [](const char* event) {
    return [event](FakeUnitControl&, FakeMainView& v) {
        v.failOn(QString::fromUtf8(event), 380, QStringLiteral("プロパティの値が不正です。"));
    };
};

INSTANTIATE_TEST_SUITE_P(
    Table, RelayFailure,
    testing::Values(
        FailCase{"SettingCursor", FailView("setBusyCursor(1)"), {"ON", "ON", "ON", "ON"},
                 "エラー：'プロパティの値が不正です。' (380)"},
        FailCase{"SetBo", Fail("SetBo"), {"ON", "ON", "ON", "ON"}, "エラー：'応答がありません。' (-2147221502)"},
        FailCase{"BoVal0", Fail("BoVal(0)"), {"old", "ON", "ON", "ON"}, "エラー：'応答がありません。' (-2147221502)"},
        FailCase{"BoVal1", Fail("BoVal(1)"), {"ON", "old", "ON", "ON"}, "エラー：'応答がありません。' (-2147221502)"},
        FailCase{"BoVal2", Fail("BoVal(2)"), {"ON", "ON", "old", "ON"}, "エラー：'応答がありません。' (-2147221502)"},
        FailCase{"BoVal3", Fail("BoVal(3)"), {"ON", "ON", "ON", "old"}, "エラー：'応答がありません。' (-2147221502)"},
        FailCase{"BoValAbove16Bits",
                 [](FakeUnitControl& u, FakeMainView&) { u.answer(QStringLiteral("BoVal(2)"), 32768); },
                 {"ON", "ON", "old", "ON"},
                 "エラー：'オーバーフローしました。' (6)"},
        FailCase{"BoValNotANumber",
                 [](FakeUnitControl& u, FakeMainView&) { u.answer(QStringLiteral("BoVal(0)"), QStringLiteral("x")); },
                 {"old", "ON", "ON", "ON"},
                 "エラー：'型が一致しません。' (13)"},
        FailCase{"WritingReadout", FailView("setReadout(Bo,3,ON)"), {"ON", "ON", "ON", "old"},
                 "エラー：'プロパティの値が不正です。' (380)"},
        FailCase{"RestoringCursor", FailView("setBusyCursor(0)"), {"ON", "ON", "ON", "ON"},
                 "エラー：'プロパティの値が不正です。' (380)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pressed relay's read-back is announced; without one, the status line.
TEST_F(Relays, ReadBackOfThePressedRelayAnnounced) {
    unit.answer(QStringLiteral("BoVal(1)"), 1);
    relays.cmdBoOn_Click(1);
    EXPECT_EQ(view.announced, QStringList{QStringLiteral("リレー出力 Ch.2 ON")});

    view.announced.clear();
    unit.fail(QStringLiteral("BoVal(1)"), err::Timeout, QStringLiteral("x"));
    relays.cmdBoOff_Click(1);
    EXPECT_EQ(view.announced, QStringList{view.status});
    EXPECT_TRUE(view.status.startsWith(QStringLiteral("エラー：")));
}

TEST_F(Relays, SetBoFailureStillRefreshesEveryReadout) {
    unit.fail(QStringLiteral("SetBo"), err::LinkLost, QStringLiteral("接続が切断されました。"));
    unit.answer(QStringLiteral("BoVal(3)"), 1);
    relays.cmdBoOff_Click(3);
    EXPECT_EQ(boTexts(), (QStringList{"OFF", "OFF", "OFF", "ON"}));
    EXPECT_EQ(view.status, QStringLiteral("エラー：'接続が切断されました。' (-2147221501)"));
}

TEST_F(Relays, ControlFailingEverythingGivesFiveReportsPerPress) {
    unit.failEverything(err::NotConnected);
    for (int press = 1; press <= 2; ++press) {
        relays.cmdBoOn_Click(0);
        const QStringList reports = view.reports();
        ASSERT_EQ(reports.size(), 5 * press);
        EXPECT_EQ(reports.mid(5 * (press - 1)),
                  (QStringList{"エラー：'SetBo(1,-1,-1,-1)' (-2147221494)", "エラー：'BoVal(0)' (-2147221494)",
                               "エラー：'BoVal(1)' (-2147221494)", "エラー：'BoVal(2)' (-2147221494)",
                               "エラー：'BoVal(3)' (-2147221494)"}));
        EXPECT_EQ(view.status, QStringLiteral("エラー：'BoVal(3)' (-2147221494)"));
        EXPECT_EQ(boTexts(), (QStringList{"old", "old", "old", "old"}));
        EXPECT_FALSE(view.busy);
        EXPECT_EQ(view.events.back(), QStringLiteral("setBusyCursor(0)"));
    }
}

}  // namespace
