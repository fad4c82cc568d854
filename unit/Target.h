#pragma once

// Where a network front end reads a unit (a target, "HOST[:PORT]"), and
// which targets it may be sent to (the allow rules).

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace talvex::unit {

inline constexpr quint16 DefaultUnitPort = 20000;

// One unit as a scrape names it.
struct Target {
    QString host;     // a host name (lower case), or an IP address without brackets
    quint16 port = DefaultUnitPort;
    bool numeric = false;  // host is an IPv4 or IPv6 address
    bool ipv6 = false;

    // "host:port", "[v6]:port": the same unit always gives the same key.
    QString key() const;
};

// "HOST[:PORT]": a host name (letters, digits, hyphens, dots; its last
// label begins with a letter, so that "1.2.3" or "0x7f000001" are never
// taken for addresses), a dotted-quad IPv4 address or a bracketed IPv6
// address ("[::1]:20000"); the port 1-65535, 20000 when left out. An
// IPv4-mapped IPv6 address ("[::ffff:127.0.0.1]", "[::ffff:7f00:1]") is
// the IPv4 address it reaches ("127.0.0.1"). Anything else is nullopt: no
// percent signs, zones, blanks, user parts or paths.
std::optional<Target> parseTarget(QStringView text);

// The targets a probe may reach (--allow). Empty allows every target.
class AllowList {
public:
    // Adds "HOST[:PORT]" as parseTarget takes it (that host, on that port
    // or any), a bare IPv6 address ("::1", taken as "[::1]", any port) or
    // "ADDRESS/BITS" (a network, any port). An IPv4-mapped address or
    // network (within ::ffff:0:0/96) is the IPv4 one it maps; an IPv6 network
    // never allows a mapped address, which is judged as IPv4. False, and
    // nothing added, for anything else.
    bool add(QStringView text);
    bool empty() const { return rules_.empty(); }
    // The rules as they were added, for the log.
    const std::vector<QString>& texts() const { return texts_; }
    // A name is allowed only by a rule naming it: a network rule never
    // allows a name, whose address may change between check and connect.
    bool allows(const Target& target) const;

private:
    struct Rule {
        QString host;  // empty for a network
        std::optional<quint16> port;
        bool ipv6 = false;
        std::array<unsigned char, 16> address{};
        int bits = 0;
    };
    std::vector<Rule> rules_;
    std::vector<QString> texts_;
};

}  // namespace talvex::unit
