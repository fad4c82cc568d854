// One rule for a unit's text in every output: each character of the hidden
// set, and each neighbour at the edges of its ranges, as the table, an error
// line and the window show it (U+FFFD), as CSV writes it (U+FFFD), as JSON
// writes it (an escape a parser reads back exactly) and as the exporter's
// talvex28_info label (U+FFFD).

#include "core/ShownText.h"
#include "core/UnitError.h"
#include "ctl/Errors.h"
#include "ctl/Writers.h"
#include "exporter/ProbeMetrics.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace talvex;

namespace {

struct CharacterCase {
    const char* name;
    char32_t c;
    const char* json;  // how the character stands in a JSON string; null: raw, as it is not hidden
};

std::ostream& operator<<(std::ostream& os, const CharacterCase& e) { return os << e.name; }

const CharacterCase Cases[] = {
    {"nul", 0x00, "\\u0000"},
    {"tab", 0x09, "\\t"},
    {"lineFeed", 0x0a, "\\n"},
    {"carriageReturn", 0x0d, "\\r"},
    {"escape", 0x1b, "\\u001b"},
    {"unitSeparator", 0x1f, "\\u001f"},
    {"space", 0x20, nullptr},
    {"tilde", 0x7e, nullptr},
    {"del", 0x7f, "\\u007f"},
    {"firstC1", 0x80, "\\u0080"},
    {"csi", 0x9b, "\\u009b"},
    {"lastC1", 0x9f, "\\u009f"},
    {"noBreakSpace", 0xa0, nullptr},
    {"arabicSemicolon", 0x061b, nullptr},
    {"arabicLetterMark", 0x061c, "\\u061c"},
    {"arabicTripleDot", 0x061d, nullptr},
    {"hairSpace", 0x200a, nullptr},
    {"zeroWidthSpace", 0x200b, "\\u200b"},
    {"zeroWidthNonJoiner", 0x200c, "\\u200c"},
    {"zeroWidthJoiner", 0x200d, "\\u200d"},
    {"leftToRightMark", 0x200e, "\\u200e"},
    {"rightToLeftMark", 0x200f, "\\u200f"},
    {"hyphen", 0x2010, nullptr},
    {"hyphenationPoint", 0x2027, nullptr},
    {"lineSeparator", 0x2028, "\\u2028"},
    {"paragraphSeparator", 0x2029, "\\u2029"},
    {"leftToRightEmbedding", 0x202a, "\\u202a"},
    {"rightToLeftOverride", 0x202e, "\\u202e"},
    {"narrowNoBreakSpace", 0x202f, nullptr},
    {"mediumMathematicalSpace", 0x205f, nullptr},
    {"wordJoiner", 0x2060, "\\u2060"},
    {"functionApplication", 0x2061, nullptr},
    {"beforeTheIsolates", 0x2065, nullptr},
    {"leftToRightIsolate", 0x2066, "\\u2066"},
    {"popDirectionalIsolate", 0x2069, "\\u2069"},
    {"afterTheIsolates", 0x206a, nullptr},
    {"kana", 0x30a2, nullptr},
    {"beforeTheByteOrderMark", 0xfefe, nullptr},
    {"byteOrderMark", 0xfeff, "\\ufeff"},
    {"replacementCharacter", 0xfffd, nullptr},
    {"emoji", 0x1f600, nullptr},
    {"beforeTheTags", 0xdffff, nullptr},
    {"firstTag", 0xe0000, "\\udb40\\udc00"},
    {"languageTag", 0xe0001, "\\udb40\\udc01"},
    {"tagLatinA", 0xe0041, "\\udb40\\udc41"},
    {"cancelTag", 0xe007f, "\\udb40\\udc7f"},
    {"afterTheTags", 0xe0080, nullptr},
};

class Character : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(Character, inEveryOutputForm) {
    const CharacterCase& e = GetParam();
    const bool hidden = e.json != nullptr;
    const QString c = QStringView(QChar::fromUcs4(e.c)).toString();  // fromUcs4() would drop a leading U+FEFF
    const QString text = QStringLiteral("a") + c + QStringLiteral("b");
    const QString shown = hidden ? QStringLiteral("a\uFFFDb") : text;

    EXPECT_EQ(isHiddenCharacter(e.c), hidden);
    EXPECT_EQ(hasHiddenCharacters(text), hidden);
    EXPECT_EQ(shownText(text), shown);

    // The table (talvex28ctl's human output) and an error line.
    EXPECT_EQ(ctl::table({{text}}), shown + QLatin1Char('\n'));
    EXPECT_EQ(ctl::shownErrorLine(UnitError(1, text)), errorLine(1, shown));

    // CSV: nothing here needs quoting once the line ends are U+FFFD.
    EXPECT_EQ(ctl::csvText(text), shown);

    // JSON: the escape, and the exact text back.
    const QString json = ctl::jsonLine({{QStringLiteral("t"), text}});
    EXPECT_EQ(json, QStringLiteral("{\"t\":\"a") + (hidden ? QString::fromLatin1(e.json) : c) + QStringLiteral("b\"}"));
    EXPECT_FALSE(hasHiddenCharacters(json));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
    EXPECT_EQ(doc.object().value(QStringLiteral("t")).toString(), text);

    // The exporter's label.
    exporter::ProbeOutcome o;
    o.result = exporter::ProbeResult::Ok;
    o.read = true;
    o.info[5] = text;
    const std::string metrics = exporter::probeMetricsText(o);
    const std::string label = "name=\"" + shown.toStdString() + "\"";
    EXPECT_NE(metrics.find(label), std::string::npos) << metrics;
}

INSTANTIATE_TEST_SUITE_P(SetAndEdges, Character, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShownText, replacesEachHiddenCharacterOnceAndKeepsTheRest) {
    const QString text = QString::fromUtf16(u"第二工場 \x1b[31mユニット\u202E\U000E0041\U000E007F\r\n😀");
    EXPECT_EQ(shownText(text), QString::fromUtf16(u"第二工場 \uFFFD[31mユニット\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD😀"));
    EXPECT_FALSE(hasHiddenCharacters(shownText(text)));
    EXPECT_FALSE(hasHiddenCharacters(QString()));
}

TEST(CsvText, theFormulaApostropheStaysWhenTheFirstCharacterIsHidden) {
    EXPECT_EQ(ctl::csvText(QStringLiteral("\t=1")), QStringLiteral("'\uFFFD=1"));
    EXPECT_EQ(ctl::csvText(QStringLiteral("\r=1")), QStringLiteral("'\uFFFD=1"));
    EXPECT_EQ(ctl::csvText(QStringLiteral("=1\n,2")), QStringLiteral("\"'=1\uFFFD,2\""));
}

}  // namespace
