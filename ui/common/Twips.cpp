/*
 * Converts layout units to whole pixels at the DPI of a widget's screen, falling back to 96.
 */
#include "ui/common/Twips.h"

#include <QScreen>
#include <QWidget>

#include <cmath>

namespace talvex {

// Rounds to the nearest pixel: 315 units give 21 at 96 DPI, and 26 (from 26.25) at 120.
int twipsToPixels(int twips, qreal logicalDpi) { return int(std::lround(twips * logicalDpi / 1440.0)); }

qreal logicalDpiOf(const QWidget* widget) {
    const QScreen* screen = widget ? widget->screen() : nullptr;
    const qreal dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return dpi > 0 ? dpi : 96.0;
}

QRect twipsRect(const QWidget* widget, int left, int top, int width, int height) {
    const qreal dpi = logicalDpiOf(widget);
    // Position and size are rounded separately, so a right edge can land a pixel away from its own
    // converted position.
    return QRect(twipsToPixels(left, dpi), twipsToPixels(top, dpi), twipsToPixels(width, dpi),
                 twipsToPixels(height, dpi));
}

QSize twipsSize(const QWidget* widget, int width, int height) {
    const qreal dpi = logicalDpiOf(widget);
    return QSize(twipsToPixels(width, dpi), twipsToPixels(height, dpi));
}

}  // namespace talvex
