#pragma once

#include <QString>

namespace talvex {

// What a screen reader is handed for a text the window draws: its
// full-width digits, Latin letters and the signs of numbers and ranges
// (＋ － ． ， ／ ％ ～) in their half-width forms, the compatibility
// mapping (NFKC) of each, since Debian's synthesizer says nothing for a
// full-width digit and spells a full-width letter by its character code.
// Everything else, Japanese punctuation included, stays as it is.
// "－２．５～＋２．５Ｖ" → "-2.5~+2.5V", "Ａ/Ｄ校正" → "A/D校正".
QString speakable(const QString& drawn);

}  // namespace talvex
