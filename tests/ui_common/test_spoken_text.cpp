#include "ui/common/SpokenText.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

struct Case {
    const char* what;
    const char16_t* drawn;
    const char16_t* spoken;
};

class SpokenText : public ::testing::TestWithParam<Case> {};

TEST_P(SpokenText, HalfWidthWhereASynthesizerNeedsIt) {
    const Case& c = GetParam();
    EXPECT_EQ(speakable(QString::fromUtf16(c.drawn)), QString::fromUtf16(c.spoken));
}

INSTANTIATE_TEST_SUITE_P(
    Drawn, SpokenText,
    ::testing::Values(
        Case{"range", u"－２．５～＋２．５Ｖ", u"-2.5~+2.5V"},
        Case{"rangeFromZero", u"０～＋２．５Ｖ", u"0~+2.5V"},
        Case{"rate", u"１０１．１Hz", u"101.1Hz"},
        Case{"listLabel", u"Ch.1 レート １５．０Hz", u"Ch.1 レート 15.0Hz"},
        Case{"relayOn", u"Ch.1 リレー ＯＮ", u"Ch.1 リレー ON"},
        Case{"relayOff", u"Ch.4 リレー ＯＦＦ", u"Ch.4 リレー OFF"},
        Case{"calibration", u"Ａ/Ｄ校正を開始しました", u"A/D校正を開始しました"},
        Case{"caption", u"Ｃｈ．８", u"Ch.8"},
        Case{"lowerCaseAndSigns", u"ｍｓ，１００％／ｓ", u"ms,100%/s"},
        // Japanese punctuation carries the sentence and stays full-width.
        Case{"errorLine", u"エラー：'ユニットが応答しません（再試行中：127.0.0.1:25020）' (-2147221492)",
             u"エラー：'ユニットが応答しません（再試行中：127.0.0.1:25020）' (-2147221492)"},
        Case{"outage", u"取得が再び成功しました（失敗 ２ 回の後）", u"取得が再び成功しました（失敗 2 回の後）"},
        // Half-width katakana is what the synthesizer reads already.
        Case{"halfWidthKana", u"ｷｬﾝｾﾙ", u"ｷｬﾝｾﾙ"},
        Case{"alreadyHalfWidth", u"アナログ入力 Ch.1 -1.854052 V", u"アナログ入力 Ch.1 -1.854052 V"},
        Case{"empty", u"", u""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// Each character mapped is mapped as NFKC maps it: "－" to the hyphen-minus
// (not U+2212, which the synthesizer calls a Japanese letter) and "～" to the
// tilde.
TEST(SpokenTextMapping, IsTheCompatibilityMappingOfEachMappedCharacter) {
    const QString mapped = QString::fromUtf16(u"０１２３４５６７８９ＡＢＣＸＹＺａｂｃｘｙｚ＋－．，／％～");
    for (const QChar c : mapped) {
        const QString one(c);
        EXPECT_EQ(speakable(one), one.normalized(QString::NormalizationForm_KC)) << one.toStdString();
    }
    EXPECT_EQ(speakable(QString::fromUtf16(u"－")), QStringLiteral("-"));
    EXPECT_EQ(speakable(QString::fromUtf16(u"～")), QStringLiteral("~"));
}

}  // namespace
}  // namespace talvex
