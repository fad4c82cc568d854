// Which characters of a unit's text are hidden from a window or a terminal:
// shownText() and hasHiddenCharacters() agree on every edge of the ranges.

#include "core/ShownText.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct EdgeCase {
    const char* name;
    char16_t c;
    bool hidden;
};

std::ostream& operator<<(std::ostream& os, const EdgeCase& e) { return os << e.name; }

class Hidden : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(Hidden, isReplacedExactlyWhenItHides) {
    const EdgeCase& e = GetParam();
    const QString text = QStringLiteral("a") + QChar(e.c) + QStringLiteral("b");
    EXPECT_EQ(hasHiddenCharacters(text), e.hidden);
    EXPECT_EQ(shownText(text), e.hidden ? QStringLiteral("a\uFFFDb") : text);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Hidden,
    ::testing::Values(EdgeCase{"nul", 0x00, true}, EdgeCase{"unitSeparator", 0x1f, true},
                      EdgeCase{"space", 0x20, false}, EdgeCase{"tilde", 0x7e, false}, EdgeCase{"del", 0x7f, true},
                      EdgeCase{"lastC1", 0x9f, true}, EdgeCase{"noBreakSpace", 0xa0, false},
                      EdgeCase{"beforeTheEmbeddings", 0x2029, false}, EdgeCase{"leftToRightEmbedding", 0x202a, true},
                      EdgeCase{"rightToLeftOverride", 0x202e, true}, EdgeCase{"narrowNoBreakSpace", 0x202f, false},
                      EdgeCase{"beforeTheIsolates", 0x2065, false}, EdgeCase{"leftToRightIsolate", 0x2066, true},
                      EdgeCase{"popDirectionalIsolate", 0x2069, true}, EdgeCase{"afterTheIsolates", 0x206a, false},
                      EdgeCase{"kana", 0x30a2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShownText, keepsEverythingElseAndItsLength) {
    const QString text = QStringLiteral("第二工場 \x1b[31mユニット\u202E");
    EXPECT_EQ(shownText(text), QStringLiteral("第二工場 \uFFFD[31mユニット\uFFFD"));
    EXPECT_EQ(shownText(text).size(), text.size());
    EXPECT_FALSE(hasHiddenCharacters(shownText(text)));
    EXPECT_FALSE(hasHiddenCharacters(QString()));
}

}  // namespace
