/*
 * Builds the form fonts and lists substitutes for their family, which Qt consults when it resolves
 * a font whose face is not installed.
 */
#include "ui/common/Fonts.h"

#include <QStringList>

namespace talvex {

void registerFontSubstitutions() {
    const QString family = QString::fromUtf8(FormFamily);
    // In order of preference, since Qt tries substitutes in list order.
    const QStringList stand_ins{QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック"),
                                QStringLiteral("Noto Sans CJK JP")};
    QStringList missing;
    const QStringList known = QFont::substitutes(family);
    for (const QString& s : stand_ins)
        if (!known.contains(s))
            missing << s;
    if (!missing.isEmpty())
        QFont::insertSubstitutions(family, missing);
}

QFont headingFont() {
    QFont font(QString::fromUtf8(FormFamily));
    // The fractional size needs setPointSizeF; setPointSize takes whole points.
    font.setPointSizeF(9.75);
    font.setWeight(QFont::Normal);
    return font;
}

QFont formFont() {
    QFont font(QString::fromUtf8(FormFamily));
    font.setPointSize(9);
    return font;
}

}  // namespace talvex
