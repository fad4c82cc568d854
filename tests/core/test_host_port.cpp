// How a host and a port are written together, wherever a program shows or
// keys a unit, a listener or a peer.

#include "core/HostPort.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex;

namespace {

struct HostPortCase {
    const char* name;
    const char* host;
    // A plain int, so that a row can carry a port beyond 65535.
    int port;
    const char* text;
};

// Names the row in failure output in place of its raw bytes.
void PrintTo(const HostPortCase& c, std::ostream* os) { *os << c.name; }

class HostPortText : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(HostPortText, bracketsOnlyAnAddressWithColons) {
    const HostPortCase& c = GetParam();
    // The text is only put together, not validated, so each row expects a result and none an
    // error.
    EXPECT_EQ(hostPort(c.host, c.port), c.text);
}

// A colon in the host calls for brackets, as "::1:20000" would not show where the port begins. A
// host that already has them is not wrapped again. Port 70000 and an empty host are written as
// they come, the latter as ":20000".
INSTANTIATE_TEST_SUITE_P(Hosts, HostPortText,
                         ::testing::Values(HostPortCase{"ipv4", "127.0.0.1", 20000, "127.0.0.1:20000"},
                                           HostPortCase{"name", "unit-7.plant.example", 502, "unit-7.plant.example:502"},
                                           HostPortCase{"ipv6", "::1", 20000, "[::1]:20000"},
                                           HostPortCase{"ipv6Long", "fd12:3456::1", 1, "[fd12:3456::1]:1"},
                                           HostPortCase{"ipv6InBrackets", "[::1]", 20000, "[::1]:20000"},
                                           HostPortCase{"portZero", "0.0.0.0", 0, "0.0.0.0:0"},
                                           HostPortCase{"portOutOfRange", "127.0.0.1", 70000, "127.0.0.1:70000"},
                                           HostPortCase{"emptyHost", "", 20000, ":20000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
