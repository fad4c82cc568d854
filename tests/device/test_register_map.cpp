// The shared register map's packing of 32-bit values: high word at the
// lower address, as the unit puts them on the wire.

#include "modbus/RegisterMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rm = talvex::regmap;

namespace {

struct Packing {
    const char* name;
    std::int32_t value;
    std::uint16_t high, low;
};

// googletest finds this by argument-dependent lookup, so it must stay in Packing's namespace; a
// failure then prints the case's name.
void PrintTo(const Packing& c, std::ostream* os) { *os << c.name; }

class RegisterMapInt32 : public ::testing::TestWithParam<Packing> {};

TEST_P(RegisterMapInt32, putsTheHighWordFirstAndReadsItBack) {
    const Packing& c = GetParam();
    std::uint16_t regs[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    rm::putInt32(regs + 1, c.value);
    EXPECT_EQ(regs[1], c.high);
    EXPECT_EQ(regs[2], c.low);
    EXPECT_EQ(regs[0], 0xAAAA) << "only its two registers are written";
    EXPECT_EQ(regs[3], 0xAAAA);
    // The expected words in an array of their own, so that getInt32 is judged by itself and not by
    // what putInt32 wrote.
    const std::uint16_t wire[2] = {c.high, c.low};
    EXPECT_EQ(rm::getInt32(wire), c.value);
}

// 2,500,000 is 0x002625A0, hence 0x0026 and 0x25A0. The lowWordTopBit case catches a low word
// added as a signed one, which would give 0x00008000 for 0x00018000. The names become test names,
// so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Values, RegisterMapInt32,
    ::testing::Values(Packing{"minus250", -250, 0xFFFF, 0xFF06}, Packing{"plus40000", 40000, 0x0000, 0x9C40},
                      Packing{"zero", 0, 0x0000, 0x0000}, Packing{"minusOne", -1, 0xFFFF, 0xFFFF},
                      Packing{"wordsDiffer", 0x12345678, 0x1234, 0x5678},
                      Packing{"lowWordTopBit", 0x00018000, 0x0001, 0x8000},
                      Packing{"plusRange", 2'500'000, 0x0026, 0x25A0}, Packing{"minusRange", -2'500'000, 0xFFD9, 0xDA60},
                      Packing{"max", std::numeric_limits<std::int32_t>::max(), 0x7FFF, 0xFFFF},
                      Packing{"min", std::numeric_limits<std::int32_t>::min(), 0x8000, 0x0000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
