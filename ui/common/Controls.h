#pragma once

#include "ui/common/SpokenText.h"
#include "ui/common/Twips.h"

#include <QLabel>
#include <QPushButton>
#include <QString>

namespace talvex {

// Controls placed by their layout in 1/1440 inch.

// A label with its caption at its laid-out place and size, named for a
// screen reader by speakable() of the caption.
QLabel* labelAt(QWidget* parent, const QString& caption, int left, int top, int width, int height,
                Qt::Alignment align);

// The same, then sized to its caption from its position, as a label that
// sizes itself does.
QLabel* autoSizedLabelAt(QWidget* parent, const QString& caption, int left, int top, int width, int height,
                         Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);

// A push button, or a button class derived from it, with its caption,
// named by speakable() of it ("A/D校正" for "Ａ/Ｄ校正").
template <class Button = QPushButton>
Button* buttonAt(QWidget* parent, const QString& caption, int left, int top, int width, int height) {
    auto* button = new Button(caption, parent);
    if (const QString spoken = speakable(caption); spoken != caption)
        button->setAccessibleName(spoken);
    button->setGeometry(twipsRect(parent, left, top, width, height));
    return button;
}

// The caption of analog channel index + 1 (index 0 to 7) as the windows
// show it: "Ｃｈ．１" to "Ｃｈ．８".
QString channelCaption(int index);

// "Ch.3": the channel as a screen reader says it, for accessible names.
QString channelName(int index);

}  // namespace talvex
