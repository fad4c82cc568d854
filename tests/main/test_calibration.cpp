/*
 * Runs the calibration button's handler against a fake unit and checks how each kind of answer
 * ends on the status line. Each table row scripts the fake's reply to Calibrate; the shared test
 * body then presses once and compares the unit's calls, the status text, the view events and the
 * announcement. The rows put the start at an answer that converts to -1. Other numbers give busy,
 * while a raised error or an answer that cannot be converted gives an error line.
 */
#include "core/UnitError.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/Calibration.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct CalCase {
    const char* name;
    std::function<void(FakeUnitControl&)> arrange;
    const char* statusAfter;  // nullptr: the status line keeps the connection line
};

class CalibrationPress : public testing::TestWithParam<CalCase>, protected SequenceRig {};

TEST_P(CalibrationPress, AnswerDecidesTheStatusLineButtonAndCursorComeBack) {
    Calibration cal(unit, view, status);
    // A known line is put in place first, so that a start, which writes nothing, can be told from
    // a start that clears the line.
    view.status = Connect;
    GetParam().arrange(unit);

    cal.cmdCal_Click();

    EXPECT_EQ(unit.calls, QStringList{QStringLiteral("Calibrate")});
    const QString expected = GetParam().statusAfter ? QString::fromUtf8(GetParam().statusAfter) : Connect;
    EXPECT_EQ(view.status, expected);
    // Cursor before the button, each back in the same order.
    QStringList frame = view.events;
    // Status writes are dropped so that one expected list fits both the rows that write a status
    // and those that do not.
    frame.removeIf([](const QString& e) { return e.startsWith(QStringLiteral("setStatusText(")); });
    EXPECT_EQ(frame, (QStringList{"setBusyCursor(1)", "setCalEnabled(0)", "setBusyCursor(0)", "setCalEnabled(1)"}));
    EXPECT_FALSE(view.busy);
    EXPECT_TRUE(view.calEnabled);
    EXPECT_TRUE(view.getEnabled);  // no other control is touched
    // A start is announced as such; anything else as the status line shows it.
    EXPECT_EQ(view.announced, QStringList{GetParam().statusAfter ? expected : QStringLiteral("Ａ/Ｄ校正を開始しました")});
}

auto answers(QVariant v) {
    // The value is captured by copy because the table keeps this callable long after answers() has
    // returned.
    return [v](FakeUnitControl& u) { u.answer(QStringLiteral("Calibrate"), v); };
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationPress,
    testing::Values(CalCase{"Started", answers(-1), nullptr},
                    CalCase{"StartedAsFraction", answers(-1.4), nullptr},
                    CalCase{"StartedAsText", answers(QStringLiteral("-1")), nullptr},
                    CalCase{"TrueIsStarted", answers(true), nullptr},
                    CalCase{"Busy", answers(0), "busy"},
                    CalCase{"One", answers(1), "busy"},
                    CalCase{"Other", answers(7), "busy"},
                    CalCase{"MinusHalfRoundsToZero", answers(-0.5), "busy"},
                    CalCase{"Raises",
                            [](FakeUnitControl& u) {
                                u.fail(QStringLiteral("Calibrate"), err::Timeout, QStringLiteral("応答がありません。"));
                            },
                            "エラー：'応答がありません。' (-2147221502)"},
                    CalCase{"NotANumber", answers(QStringLiteral("started")), "エラー：'型が一致しません。' (13)"},
                    CalCase{"Beyond32Bits", answers(qint64(3000000000)), "エラー：'オーバーフローしました。' (6)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
