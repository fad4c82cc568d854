#pragma once

#include <QString>

namespace talvex {

// A text from the network as a window or a terminal may show it: every
// control character (C0, DEL, C1) and every bidirectional embedding,
// override or isolate (U+202A-U+202E, U+2066-U+2069) replaced by U+FFFD.
// Nothing a unit sends can then hide, reorder or restyle the rest of a line,
// set a terminal's title or forge a line of its own.
QString shownText(const QString& text);

// Whether shownText() would replace anything in `text`.
bool hasHiddenCharacters(const QString& text);

}  // namespace talvex
