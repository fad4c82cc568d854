// Which targets a front end may be sent to ("HOST[:PORT]"), and which the
// allow rules let through.

#include "unit/Target.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex::unit;

namespace {

struct TargetCase {
    const char* name;
    const char* text;
    const char* key;  // nullptr: malformed
};

// Test names, not bytes, in the listing.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ParseTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, KeyOrMalformed) {
    const TargetCase& c = GetParam();
    const std::optional<Target> t = parseTarget(QString::fromUtf8(c.text));
    if (!c.key) {
        EXPECT_FALSE(t) << "taken as " << qPrintable(t->key());
        return;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->key().toStdString(), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTarget,
    testing::Values(TargetCase{"ipv4", "127.0.0.1:20000", "127.0.0.1:20000"},
                    TargetCase{"default_port", "127.0.0.1", "127.0.0.1:20000"},
                    TargetCase{"name_lowered", "Unit-7.Plant.Example:502", "unit-7.plant.example:502"},
                    TargetCase{"single_label", "localhost:1", "localhost:1"},
                    TargetCase{"ipv6_canonical", "[0:0::1]:65535", "[::1]:65535"},
                    TargetCase{"ipv6_default_port", "[fe80::1]", "[fe80::1]:20000"},
                    TargetCase{"empty", "", nullptr},
                    TargetCase{"port_zero", "127.0.0.1:0", nullptr},
                    TargetCase{"port_too_big", "127.0.0.1:65536", nullptr},
                    TargetCase{"port_sign", "127.0.0.1:+80", nullptr},
                    TargetCase{"port_empty", "127.0.0.1:", nullptr},
                    TargetCase{"port_long", "127.0.0.1:000080", nullptr},
                    TargetCase{"bare_ipv6", "::1:20000", nullptr},
                    TargetCase{"ipv6_zone", "[fe80::1%eth0]:20000", nullptr},
                    TargetCase{"ipv6_unclosed", "[::1:20000", nullptr},
                    TargetCase{"ipv6_junk_after", "[::1]x", nullptr},
                    TargetCase{"short_ipv4", "1.2.3:20000", nullptr},
                    TargetCase{"hex_number", "0x7f000001:20000", nullptr},
                    TargetCase{"octal_looking", "0177.0.0.1:20000", nullptr},
                    TargetCase{"blank", "unit 7:20000", nullptr},
                    TargetCase{"user_part", "me@unit:20000", nullptr},
                    TargetCase{"path", "unit/x:20000", nullptr},
                    TargetCase{"scheme", "http://unit:20000", nullptr},
                    TargetCase{"trailing_dot", "unit.:20000", nullptr},
                    TargetCase{"empty_label", "a..b:20000", nullptr},
                    TargetCase{"hyphen_edge", "-unit:20000", nullptr},
                    TargetCase{"label_64", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:1", nullptr},
                    TargetCase{"non_ascii", "ユニット:20000", nullptr},
                    TargetCase{"newline", "unit\n:20000", nullptr}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

struct AllowCase {
    const char* name;
    std::vector<const char*> rules;
    const char* target;
    bool allowed;
};

void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

class Allow : public testing::TestWithParam<AllowCase> {};

TEST_P(Allow, Decides) {
    const AllowCase& c = GetParam();
    AllowList list;
    for (const char* rule : c.rules)
        ASSERT_TRUE(list.add(QString::fromUtf8(rule))) << rule;
    const std::optional<Target> t = parseTarget(QString::fromUtf8(c.target));
    ASSERT_TRUE(t);
    EXPECT_EQ(list.allows(*t), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Allow,
    testing::Values(AllowCase{"empty_allows_all", {}, "203.0.113.9:1", true},
                    AllowCase{"address_any_port", {"127.0.0.1"}, "127.0.0.1:20001", true},
                    AllowCase{"address_other", {"127.0.0.1"}, "127.0.0.2:20000", false},
                    AllowCase{"address_port", {"127.0.0.1:20000"}, "127.0.0.1:20000", true},
                    AllowCase{"address_other_port", {"127.0.0.1:20000"}, "127.0.0.1:22", false},
                    AllowCase{"network_inside", {"10.1.0.0/16"}, "10.1.255.3:20000", true},
                    AllowCase{"network_outside", {"10.1.0.0/16"}, "10.2.0.3:20000", false},
                    AllowCase{"network_odd_bits", {"192.168.4.0/22"}, "192.168.7.255:1", true},
                    AllowCase{"network_odd_bits_out", {"192.168.4.0/22"}, "192.168.8.0:1", false},
                    AllowCase{"network_zero_bits", {"0.0.0.0/0"}, "198.51.100.1:1", true},
                    AllowCase{"network_never_a_name", {"0.0.0.0/0"}, "localhost:20000", false},
                    AllowCase{"network_other_family", {"0.0.0.0/0"}, "[::1]:20000", false},
                    AllowCase{"ipv6_network", {"fd00::/8"}, "[fd12:3456::1]:20000", true},
                    AllowCase{"ipv6_address", {"[::1]:20000"}, "[0::1]:20000", true},
                    AllowCase{"name", {"unit-7.plant.example"}, "UNIT-7.plant.example:20000", true},
                    AllowCase{"name_not_prefix", {"unit-7.plant.example"}, "unit-7.plant.example.evil:20000", false},
                    AllowCase{"name_not_its_address", {"localhost"}, "127.0.0.1:20000", false},
                    AllowCase{"second_rule", {"10.0.0.0/8", "127.0.0.1:9"}, "127.0.0.1:9", true}),
    [](const testing::TestParamInfo<AllowCase>& info) { return std::string(info.param.name); });

TEST(AllowList, RefusesMalformedRules) {
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0/8", "unit/8",
                            "host:0", "a b", "10.0.0.0/8/8", "[::1]/64"}) {
        AllowList list;
        EXPECT_FALSE(list.add(QString::fromUtf8(bad))) << bad;
        EXPECT_TRUE(list.empty()) << bad;
    }
}

}  // namespace
