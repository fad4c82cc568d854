#pragma once

#include <QFont>

namespace talvex {

// The dialogs' default font: "ＭＳ Ｐゴシック" 9 pt, the stock form font of
// the unit's Japanese operators, for which the layouts were drawn. Its
// proportional full-width letters keep the captions inside their boxes; the
// application registers a stand-in where the face is missing.
inline QFont formFont() {
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setPointSize(9);
    return font;
}

}  // namespace talvex
