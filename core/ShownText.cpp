#include "core/ShownText.h"

namespace talvex {

bool isHiddenCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f)       // C0, DEL, C1
           || c == 0x061c                             // Arabic letter mark
           || (c >= 0x200b && c <= 0x200f)            // zero-width space, (non-)joiner, LRM, RLM
           || (c >= 0x2028 && c <= 0x202e)            // line and paragraph separators, embeddings, overrides
           || c == 0x2060                             // word joiner
           || (c >= 0x2066 && c <= 0x2069)            // isolates
           || c == 0xfeff                             // zero-width no-break space
           || (c >= 0xe0000 && c <= 0xe007f);         // tags
}

namespace {

// Calls `each(at, length, character)` for every character of `text`, a
// surrogate pair as one; a lone surrogate is a character of its own.
template <typename Each>
void forEachCharacter(const QString& text, Each each) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            each(i, 2, QChar::surrogateToUcs4(c, text[i + 1]));
            ++i;
        } else {
            each(i, 1, char32_t(c.unicode()));
        }
    }
}

}  // namespace

QString shownText(const QString& text) {
    if (!hasHiddenCharacters(text))
        return text;
    QString shown;
    shown.reserve(text.size());
    forEachCharacter(text, [&](qsizetype at, qsizetype length, char32_t c) {
        if (isHiddenCharacter(c))
            shown += QChar::ReplacementCharacter;
        else
            shown += QStringView(text).mid(at, length);
    });
    return shown;
}

bool hasHiddenCharacters(const QString& text) {
    bool any = false;
    forEachCharacter(text, [&](qsizetype, qsizetype, char32_t c) { any = any || isHiddenCharacter(c); });
    return any;
}

}  // namespace talvex
