#include "core/HiddenCharacter.h"

namespace talvex {

bool isHiddenCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f)       // C0, DEL, C1
           || c == 0x061c                             // Arabic letter mark
           || (c >= 0x200b && c <= 0x200f)            // zero-width space, (non-)joiner, LRM, RLM
           || (c >= 0x2028 && c <= 0x202e)            // line and paragraph separators, embeddings, overrides
           || c == 0x2060                             // word joiner
           || (c >= 0x2066 && c <= 0x2069)            // isolates
           || c == 0xfeff                             // zero-width no-break space
           || (c >= 0xe0000 && c <= 0xe007f);         // tags
}

}  // namespace talvex
