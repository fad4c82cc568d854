#pragma once

#include <QLabel>

namespace talvex {

// A readout of the main window (and the status panel): a label whose
// accessible name says what it shows ("アナログ入力 Ch.3") and whose
// accessible value is the text it shows. A stale readout keeps its text and
// is drawn in the palette's disabled text colour.
class ReadoutLabel : public QLabel {
    Q_OBJECT
public:
    ReadoutLabel(const QString& accessibleName, QWidget* parent);

    // Sets the text and tells assistive tools that the value changed.
    void showText(const QString& text);

    bool isStale() const { return stale_; }
    void setStale(bool stale);

private:
    void applyColour();

    bool stale_ = false;
};

}  // namespace talvex
