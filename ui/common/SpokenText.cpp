#include "ui/common/SpokenText.h"

namespace talvex {

namespace {

bool spokenHalfWidth(char16_t c) {
    if ((c >= u'０' && c <= u'９') || (c >= u'Ａ' && c <= u'Ｚ') || (c >= u'ａ' && c <= u'ｚ'))
        return true;
    switch (c) {
    case u'＋':
    case u'－':
    case u'．':
    case u'，':
    case u'／':
    case u'％':
    case u'～':
        return true;
    default:
        return false;
    }
}

}  // namespace

QString speakable(const QString& drawn) {
    QString spoken = drawn;
    for (QChar& c : spoken) {
        // The full-width forms of ASCII lie 0xFEE0 above it; NFKC maps each so.
        if (spokenHalfWidth(c.unicode()))
            c = QChar(char16_t(c.unicode() - 0xFEE0));
    }
    return spoken;
}

}  // namespace talvex
