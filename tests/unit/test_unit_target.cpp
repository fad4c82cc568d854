// Which targets a front end may be sent to ("HOST[:PORT]"), and which the
// allow rules let through.

#include "unit/Target.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex::unit;

namespace {

struct TargetCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters, digits and underscores, as googletest demands of parameter names.
    const char* name;
    // Read as UTF-8 by the test, which lets the `non_ascii` row hold a host name outside ASCII.
    const char* text;
    const char* key;  // nullptr: malformed
};

// Test names, not bytes, in the listing.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ParseTarget : public testing::TestWithParam<TargetCase> {};

// Compares the parsed target through its key() alone, so one string covers the lower-casing of
// names, the shortest form of IPv6 addresses, the turning of mapped addresses into IPv4 and the
// default port.
TEST_P(ParseTarget, KeyOrMalformed) {
    const TargetCase& c = GetParam();
    const std::optional<Target> t = parseTarget(QString::fromUtf8(c.text));
    if (!c.key) {
        // The message is evaluated only when the check fails, which is when `t` does hold a
        // target, so t->key() is not reached on an empty optional.
        EXPECT_FALSE(t) << "taken as " << qPrintable(t->key());
        return;
    }
    // An ASSERT, since the next line dereferences `t`: a row that is wrongly malformed ends here
    // instead of reading an empty optional.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->key().toStdString(), c.key);
}

// A missing port becomes 20000, and a written one must lie in 1 to 65535 without a sign or
// padding: "000080" is malformed although its value is 80. A mapped IPv6 address turns into the
// IPv4 address in its last 32 bits: in "::ffff:7f00:1", 7f00 gives 127.0 and 0001 gives 0.1, so
// the key starts with 127.0.0.1. Without the ffff group, "::7f00:1" stays IPv6, even though its
// key shows a dotted tail. An IPv6 address needs its brackets here, unlike in an allow rule.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTarget,
    testing::Values(TargetCase{"ipv4", "127.0.0.1:20000", "127.0.0.1:20000"},
                    TargetCase{"default_port", "127.0.0.1", "127.0.0.1:20000"},
                    TargetCase{"name_lowered", "Unit-7.Plant.Example:502", "unit-7.plant.example:502"},
                    TargetCase{"single_label", "localhost:1", "localhost:1"},
                    TargetCase{"ipv6_canonical", "[0:0::1]:65535", "[::1]:65535"},
                    TargetCase{"ipv6_default_port", "[fe80::1]", "[fe80::1]:20000"},
                    TargetCase{"ipv4_mapped", "[::ffff:127.0.0.1]:20000", "127.0.0.1:20000"},
                    TargetCase{"ipv4_mapped_hex", "[::FFFF:7f00:1]", "127.0.0.1:20000"},
                    TargetCase{"ipv4_mapped_long", "[0:0:0:0:0:ffff:7f00:0001]:502", "127.0.0.1:502"},
                    TargetCase{"ipv4_compatible_stays_ipv6", "[::7f00:1]:1", "[::127.0.0.1]:1"},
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

// One question to an allow list: with these rules added in order, may this target be reached? Each
// rule must be well-formed, since the test stops at one that add() refuses; malformed rules have a
// test of their own below.
struct AllowCase {
    const char* name;
    // No rules at all is a case of its own: an empty list restricts nothing.
    std::vector<const char*> rules;
    // Must parse as a target, so an IPv6 address is bracketed here even where the rule beside it
    // is bare.
    const char* target;
    bool allowed;
};

// Found by googletest through the type's namespace; without it a failing case would be listed as
// the raw bytes of the struct.
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

class Allow : public testing::TestWithParam<AllowCase> {};

// Takes the rule and the target through the same two steps as the other allow test, add() and then
// parseTarget(), so a verdict rests on the parsed forms: the target "UNIT-7.plant.example" matches
// a rule in lower case because parsing has lowered it.
TEST_P(Allow, Decides) {
    const AllowCase& c = GetParam();
    // A new list for each case, so that no rule of one case can let through the target of another.
    AllowList list;
    for (const char* rule : c.rules)
        ASSERT_TRUE(list.add(QString::fromUtf8(rule))) << rule;
    const std::optional<Target> t = parseTarget(QString::fromUtf8(c.target));
    // A target that does not parse would make the verdict meaningless, and the next line
    // dereferences it.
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
                    AllowCase{"second_rule", {"10.0.0.0/8", "127.0.0.1:9"}, "127.0.0.1:9", true},
                    // An IPv6 rule never reaches IPv4, mapped or not.
                    AllowCase{"ipv6_all_not_ipv4", {"::/0"}, "127.0.0.1:20000", false},
                    AllowCase{"ipv6_all_not_mapped", {"::/0"}, "[::ffff:127.0.0.1]:20000", false},
                    AllowCase{"ipv6_network_over_mapped", {"::ffff:0:0/95"}, "[::ffff:127.0.0.1]:20000", false},
                    // A mapped rule is the IPv4 address or network it maps.
                    AllowCase{"mapped_network_ipv4", {"::ffff:10.0.0.0/104"}, "10.200.0.1:20000", true},
                    AllowCase{"mapped_network_mapped", {"::ffff:10.0.0.0/104"}, "[::ffff:10.200.0.1]:20000", true},
                    AllowCase{"mapped_network_outside", {"::ffff:10.0.0.0/104"}, "11.0.0.1:20000", false},
                    AllowCase{"mapped_network_odd_bits", {"::ffff:192.168.4.0/118"}, "192.168.7.255:1", true},
                    AllowCase{"mapped_network_odd_bits_out", {"::ffff:192.168.4.0/118"}, "192.168.8.0:1", false},
                    AllowCase{"mapped_space_all_ipv4", {"::ffff:0:0/96"}, "198.51.100.1:1", true},
                    AllowCase{"mapped_space_not_ipv6", {"::ffff:0:0/96"}, "[::1]:1", false},
                    AllowCase{"mapped_address_port", {"[::ffff:127.0.0.1]:20000"}, "127.0.0.1:20000", true},
                    AllowCase{"mapped_address_other_port", {"[::ffff:127.0.0.1]:20000"}, "127.0.0.1:20001", false},
                    AllowCase{"mapped_bare_address", {"::ffff:7f00:1"}, "127.0.0.1:20001", true},
                    // A bare IPv6 address is the bracketed one, any port.
                    AllowCase{"bare_ipv6", {"::1"}, "[::1]:20000", true},
                    AllowCase{"bare_ipv6_long", {"0:0:0:0:0:0:0:1"}, "[::1]:502", true},
                    AllowCase{"bare_ipv6_is_no_port", {"::1:80"}, "[::1]:80", false},
                    AllowCase{"bare_ipv6_other", {"::1"}, "[::2]:20000", false}),
    [](const testing::TestParamInfo<AllowCase>& info) { return std::string(info.param.name); });

// The bypass this closes: "--allow 127.0.0.2 --allow ::/0" refused
// 127.0.0.1 but let its IPv4-mapped spellings reach the same unit. Each
// spelling of a target is judged as the address it reaches; every other
// spelling is malformed (400) or, as a name, allowed only by naming it.
enum class Verdict { Allowed, Refused, Malformed };

// One way to write a host, with what must become of it under the two fixed rules of the test.
// Refused and Malformed are kept apart: a refused target parses and is then turned down by the
// list, a malformed one never gets that far.
struct SpellingCase {
    const char* name;
    const char* target;
    Verdict verdict;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class MappedSpelling : public testing::TestWithParam<SpellingCase> {};

TEST_P(MappedSpelling, JudgedAsTheAddressItReaches) {
    const SpellingCase& c = GetParam();
    AllowList list;
    ASSERT_TRUE(list.add(u"127.0.0.2"));
    ASSERT_TRUE(list.add(u"::/0"));
    const std::optional<Target> t = parseTarget(QString::fromUtf8(c.target));
    // Nothing is left to ask the list once parsing has failed, so the case ends here.
    if (c.verdict == Verdict::Malformed) {
        EXPECT_FALSE(t) << "taken as " << qPrintable(t->key());
        return;
    }
    ASSERT_TRUE(t);
    // Reached for Allowed and Refused alone, so a false from allows() has to mean Refused. The key
    // in the message shows which address the spelling was taken for.
    EXPECT_EQ(list.allows(*t), c.verdict == Verdict::Allowed) << qPrintable(t->key());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappedSpelling,
    testing::Values(SpellingCase{"ipv4", "127.0.0.1:20000", Verdict::Refused},
                    SpellingCase{"mapped_dotted", "[::ffff:127.0.0.1]:20000", Verdict::Refused},
                    SpellingCase{"mapped_hex", "[::ffff:7f00:1]:20000", Verdict::Refused},
                    SpellingCase{"mapped_upper_padded", "[::FFFF:7F00:0001]:20000", Verdict::Refused},
                    SpellingCase{"mapped_long_form", "[0:0:0:0:0:ffff:127.0.0.1]:20000", Verdict::Refused},
                    SpellingCase{"mapped_zeros_spelt", "[0000::ffff:7f00:1]:20000", Verdict::Refused},
                    SpellingCase{"allowed_ipv4", "127.0.0.2:20000", Verdict::Allowed},
                    SpellingCase{"allowed_ipv4_mapped", "[::ffff:127.0.0.2]:20000", Verdict::Allowed},
                    SpellingCase{"allowed_ipv4_mapped_hex", "[::ffff:7f00:2]:20000", Verdict::Allowed},
                    SpellingCase{"real_ipv6", "[::1]:20000", Verdict::Allowed},
                    // Deprecated, and no route to IPv4 on Linux: an IPv6 address.
                    SpellingCase{"ipv4_compatible", "[::127.0.0.1]:20000", Verdict::Allowed},
                    SpellingCase{"name", "localhost:20000", Verdict::Refused},
                    SpellingCase{"decimal", "2130706433:20000", Verdict::Malformed},
                    SpellingCase{"octal", "0177.0.0.1:20000", Verdict::Malformed},
                    SpellingCase{"hex", "0x7f.0.0.1:20000", Verdict::Malformed},
                    SpellingCase{"hex_whole", "0x7f000001:20000", Verdict::Malformed},
                    SpellingCase{"short_form", "127.1:20000", Verdict::Malformed},
                    SpellingCase{"short_form_three", "127.0.1:20000", Verdict::Malformed},
                    SpellingCase{"trailing_dot", "127.0.0.1.:20000", Verdict::Malformed},
                    SpellingCase{"percent_encoded", "%31%32%37.0.0.1:20000", Verdict::Malformed},
                    SpellingCase{"mapped_zone", "[::ffff:127.0.0.1%lo]:20000", Verdict::Malformed},
                    SpellingCase{"mapped_bare", "::ffff:127.0.0.1:20000", Verdict::Malformed},
                    SpellingCase{"mapped_hex_prefix", "[::ffff:0x7f00:1]:20000", Verdict::Malformed}),
    [](const testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

// Each string breaks one rule of the syntax: a prefix length over 32 for IPv4 or 128 for IPv6, a
// length that is absent, negative or given twice, a length on a name or on a bracketed address,
// port 0, a blank, a zone, or a bracket without its partner. The mapped form does not lift the
// limit: /129 is too long there as well.
TEST(AllowList, RefusesMalformedRules) {
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0/8", "unit/8",
                            "host:0", "a b", "10.0.0.0/8/8", "[::1]/64", "::1%lo", "::1]", "[::1", "::g",
                            "::ffff:10.0.0.0/129", ":::1"}) {
        AllowList list;
        // A caller has to heed this false: if the refused rule was the only one, the list stays
        // empty, and an empty list allows every target.
        EXPECT_FALSE(list.add(QString::fromUtf8(bad))) << bad;
        EXPECT_TRUE(list.empty()) << bad;
    }
}

}  // namespace
