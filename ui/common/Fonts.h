#pragma once

#include <QFont>

namespace talvex {

// The face every window asks for, as the unit's operators know it: the
// stock form font of their Japanese desktops, for which the layouts were
// drawn.
inline constexpr const char* FormFamily = "ＭＳ Ｐゴシック";

// Lets an installed Japanese gothic (IPA P Gothic, else Noto Sans CJK JP)
// stand in for FormFamily where that face is missing. Call once after the
// application object exists; repeated calls are harmless.
void registerFontSubstitutions();

// The heading labels' font: FormFamily, 9.75 pt, normal weight.
QFont headingFont();

// The default font of the main window and the dialogs: FormFamily, 9 pt.
// Its proportional full-width letters keep the captions inside their boxes
// ("Ｃｈ．１" inside the 660-unit columns), which a monospaced gothic would
// not.
QFont formFont();

}  // namespace talvex
