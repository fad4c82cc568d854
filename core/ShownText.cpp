#include "core/ShownText.h"

namespace talvex {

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
