#pragma once

// The names of the parts of a ChannelCode (RegisterMap.h) as the range
// dialog lists them, in list order: the dialog fills its lists from here and
// the command-line tool decodes and accepts the same names.

#include <cstddef>

namespace talvex::channelcodes {

struct Item {
    const char16_t* text;
    int code;
};

// Range in bit 0.
inline constexpr Item Ranges[] = {
    {u"０～＋２．５Ｖ", 0},
    {u"－２．５～＋２．５Ｖ", 1},
};

// Rate in bits 8-10. The unit's codes do not follow the list order: its
// power-on rate, 15 Hz, is code 0.
inline constexpr Item Rates[] = {
    {u"１．８８Hz", 0x100}, {u"３．７６Hz", 0x200}, {u"７．５１Hz", 0x300},  {u"１５．０Hz", 0x000},
    {u"３０．０Hz", 0x400}, {u"６１．６Hz", 0x500}, {u"８４．５Hz", 0x600}, {u"１０１．１Hz", 0x700},
};
inline constexpr int DefaultRate = 3;  // index of 15 Hz

inline constexpr int RangeMask = 0x0001;
inline constexpr int RateMask = 0x0700;

}  // namespace talvex::channelcodes
