#pragma once

#include <QFont>

namespace talvex {

// The face the heading labels ask for, as the unit's operators know it.
inline constexpr const char* HeadingFamily = "ＭＳ Ｐゴシック";

// Lets an installed Japanese gothic (IPA P Gothic, else Noto Sans CJK JP)
// stand in for HeadingFamily where that face is missing. Call once after the
// application object exists; repeated calls are harmless.
void registerFontSubstitutions();

// HeadingFamily, 9.75 pt, normal weight.
QFont headingFont();

// The main window's default font: HeadingFamily, 9 pt, the stock form font
// of the unit's Japanese operators. Its proportional full-width letters keep
// "Ｃｈ．１" inside the 660-unit columns, which a monospaced gothic would not.
QFont windowFont();

}  // namespace talvex
