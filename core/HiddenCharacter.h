#pragma once

// Which characters of a unit's text are never shown raw, free of Qt (the
// shown form itself is ShownText.h's).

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

}  // namespace talvex
