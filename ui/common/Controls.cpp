/*
 * Creates labels placed by layout units and spells the names of analog channels, full-width for
 * display and half-width for speech.
 */
#include "ui/common/Controls.h"

#include "ui/common/SpokenText.h"

namespace talvex {

QLabel* labelAt(QWidget* parent, const QString& caption, int left, int top, int width, int height,
                Qt::Alignment align) {
    auto* label = new QLabel(caption, parent);
    // An accessible name is set only where the spoken form differs; otherwise the label's own text
    // serves.
    if (const QString spoken = speakable(caption); spoken != caption)
        label->setAccessibleName(spoken);
    label->setAlignment(align);
    label->setGeometry(twipsRect(parent, left, top, width, height));
    return label;
}

QLabel* autoSizedLabelAt(QWidget* parent, const QString& caption, int left, int top, int width, int height,
                         Qt::Alignment align) {
    QLabel* label = labelAt(parent, caption, left, top, width, height, align);
    // Replaces the given width and height but keeps the top left corner.
    label->adjustSize();
    return label;
}

QString channelCaption(int index) {
    // The index is not checked, so it must be 0 to 7.
    static const char16_t* const captions[] = {u"Ｃｈ．１", u"Ｃｈ．２", u"Ｃｈ．３", u"Ｃｈ．４",
                                               u"Ｃｈ．５", u"Ｃｈ．６", u"Ｃｈ．７", u"Ｃｈ．８"};
    return QString::fromUtf16(captions[index]);
}

QString channelName(int index) { return QStringLiteral("Ch.") + QString::number(index + 1); }

}  // namespace talvex
