#pragma once

// talvex28ctl's text rules on UTF-8, free of Qt, for the read that starts
// no Qt (LightRead.h): each gives, byte for byte, what the Qt writers
// (Writers.h, core/ShownText.h) give for the same text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::ctl::plain {

// Bytes from the unit as QString::fromUtf8 reads them, back in UTF-8: a
// leading byte order mark dropped, each byte that starts no valid sequence
// (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF, a
// sequence cut short) one U+FFFD.
std::string fromUnit(std::string_view bytes);

// Each character of valid UTF-8, in order.
std::vector<char32_t> characters(std::string_view utf8);

// Columns on a terminal: full-width characters take two.
bool isWideCharacter(char32_t c);
int displayWidth(std::string_view utf8);

// Each hidden character (core/HiddenCharacter.h) as U+FFFD.
std::string shownText(std::string_view utf8);

// A JSON string, quotes included: escaped as Qt's JSON writer does, and each
// hidden character escaped too (\uXXXX, a tag character as its surrogate
// pair).
std::string jsonString(std::string_view utf8);

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view text);
// A text from outside as a CSV field: the formula guard (a leading
// apostrophe before "=", "+", "-", "@", TAB, CR), then shownText().
std::string csvText(std::string_view text);

// Rows of cells as aligned columns separated by two blanks, each line ended
// by a line break and without blanks at its end; the first column is
// left-aligned, the others right-aligned when `alignValuesRight`. Cells go
// through shownText().
std::string table(const std::vector<std::vector<std::string>>& rows, bool alignValuesRight = true);

}  // namespace talvex::ctl::plain
