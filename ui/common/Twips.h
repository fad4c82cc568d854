#pragma once

#include <QRect>

class QWidget;

namespace talvex {

// Layouts are given in 1/1440 inch; 15 units are one pixel at 96 DPI.
// Converts with the logical DPI of the widget's screen (96 without one).
int twipsToPixels(int twips, qreal logicalDpi);
qreal logicalDpiOf(const QWidget* widget);
QRect twipsRect(const QWidget* widget, int left, int top, int width, int height);
QSize twipsSize(const QWidget* widget, int width, int height);

}  // namespace talvex
