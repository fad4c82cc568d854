#pragma once

#include <QString>

namespace talvex {

// Whether a character of a text from the network may not reach a window, a
// terminal or a file raw: the controls (C0, DEL, C1), Unicode's
// Bidi_Control characters (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), the line and paragraph separators U+2028 and U+2029, the
// zero-width characters U+200B-U+200D, U+2060 and U+FEFF, and the tag
// characters U+E0000-U+E007F. Each of them can hide, reorder or restyle the
// rest of a line, set a terminal's title, forge a line of its own or make
// two different texts look alike.
bool isHiddenCharacter(char32_t c);

// `text` as a window or a terminal may show it: each hidden character (a
// tag character's surrogate pair included) replaced by one U+FFFD.
QString shownText(const QString& text);

// Whether shownText() would replace anything in `text`.
bool hasHiddenCharacters(const QString& text);

}  // namespace talvex
