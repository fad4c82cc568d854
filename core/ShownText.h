#pragma once

#include "core/HiddenCharacter.h"

#include <QString>

namespace talvex {

// `text` as a window or a terminal may show it: each hidden character (a
// tag character's surrogate pair included) replaced by one U+FFFD.
QString shownText(const QString& text);

// Whether shownText() would replace anything in `text`.
bool hasHiddenCharacters(const QString& text);

}  // namespace talvex
