#include "core/ShownText.h"

#include <algorithm>

namespace talvex {

namespace {

bool hidesOrReorders(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString shownText(const QString& text) {
    QString shown = text;
    for (QChar& c : shown)
        if (hidesOrReorders(c.unicode()))
            c = QChar::ReplacementCharacter;
    return shown;
}

bool hasHiddenCharacters(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return hidesOrReorders(c.unicode()); });
}

}  // namespace talvex
