/*
 * Turns target texts and allow rules into a common form, then matches one against the other.
 * parseHostPort reads the text for both parseTarget and AllowList::add, except for networks, which
 * add takes apart itself. Addresses end up as bytes, IPv4 in the first four, and names as
 * lower-case text. A missing port becomes the default in a target but stays open in a rule. allows
 * stops at the first rule that matches, comparing names as text and addresses by their leading
 * bits.
 */
#include "unit/Target.h"

#include "core/HostPort.h"

#include <arpa/inet.h>

#include <cstring>

namespace talvex::unit {

namespace {

struct HostPort {
    QString host;
    std::optional<quint16> port;
    bool numeric = false;
    bool ipv6 = false;
    std::array<unsigned char, 16> address{};
};

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

bool validName(QStringView name) {
    if (name.isEmpty() || name.size() > 253)
        return false;
    // The loop runs one step past the end, so the end closes the last label as a dot would. A
    // leading, doubled or trailing dot leaves an empty label, which is refused.
    qsizetype labelStart = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != u'.') {
            const QChar c = name[i];
            if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != u'-')
                return false;
            continue;
        }
        const QStringView label = name.sliced(labelStart, i - labelStart);
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return false;
        if (i == name.size() && !isAsciiLetter(label.front()))
            return false;
        labelStart = i + 1;
    }
    return true;
}

// Plain decimal digits, no sign, at most `max`.
std::optional<int> parseNumber(QStringView text, int max) {
    // Five digits keep n at 99999 or below, so it can't overflow. Leading zeros count towards the
    // five: "00080" is 80, "000080" is refused.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int n = 0;
    for (QChar c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    if (n > max)
        return std::nullopt;
    return n;
}

std::optional<quint16> parsePort(QStringView text) {
    const std::optional<int> port = parseNumber(text, 65535);
    if (!port || *port == 0)
        return std::nullopt;
    return quint16(*port);
}

using Address = std::array<unsigned char, 16>;

// ::ffff:a.b.c.d, which a connect reaches as the IPv4 address a.b.c.d.
bool v4Mapped(const Address& a) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

// The IPv4 address of a mapped one, in the first four bytes.
Address unmapped(const Address& a) {
    Address v4{};
    std::memcpy(v4.data(), a.data() + 12, 4);
    return v4;
}

// The bytes of an address in one of inet_pton's spellings, or nullopt.
std::optional<Address> addressBytes(QStringView text, bool ipv6) {
    const QByteArray ascii = text.toLatin1();
    if (ascii.size() != text.size() || ascii.size() > 45)
        return std::nullopt;
    // Zeroed first because inet_pton writes only four bytes for IPv4, and the other twelve must
    // not hold stray values.
    Address a{};
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, ascii.constData(), a.data()) != 1)
        return std::nullopt;
    return a;
}

// An address in its one canonical spelling, or false. An IPv4-mapped IPv6
// address is its IPv4 address: the same unit, judged by the same rules.
bool parseAddress(QStringView text, bool ipv6, HostPort& out) {
    std::optional<Address> a = addressBytes(text, ipv6);
    if (!a)
        return false;
    if (ipv6 && v4Mapped(*a)) {
        a = unmapped(*a);
        ipv6 = false;
    }
    out.address = *a;
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, out.address.data(), canonical, sizeof canonical);
    out.host = QString::fromLatin1(canonical);
    out.numeric = true;
    out.ipv6 = ipv6;
    return true;
}

std::optional<HostPort> parseHostPort(QStringView text) {
    HostPort hp;
    QStringView host = text, port;
    bool hasPort = false;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        // For "[::1]:80" close is 4, so host is the three characters from index 1 and rest is
        // ":80".
        host = text.sliced(1, close - 1);
        const QStringView rest = text.sliced(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            port = rest.sliced(1);
            hasPort = true;
        }
        if (!parseAddress(host, true, hp))
            return std::nullopt;
    } else {
        const qsizetype colon = text.indexOf(u':');
        if (colon >= 0) {
            // More than one colon is a bare IPv6 address: its port would be
            // a guess.
            if (text.indexOf(u':', colon + 1) >= 0)
                return std::nullopt;
            host = text.first(colon);
            port = text.sliced(colon + 1);
            hasPort = true;
        }
        if (!parseAddress(host, false, hp)) {
            if (!validName(host))
                return std::nullopt;
            hp.host = host.toString().toLower();
        }
    }
    if (hasPort) {
        // hasPort tells "host:" from "host": the first has an empty port and is refused, the
        // second leaves the port unset.
        hp.port = parsePort(port);
        if (!hp.port)
            return std::nullopt;
    }
    return hp;
}

}  // namespace

QString Target::key() const { return QString::fromStdString(hostPort(host.toStdString(), port)); }

std::optional<Target> parseTarget(QStringView text) {
    const std::optional<HostPort> hp = parseHostPort(text);
    if (!hp)
        return std::nullopt;
    // The default is filled in here and not in parseHostPort, because AllowList::add must still
    // see that no port was given.
    return Target{hp->host, hp->port.value_or(DefaultUnitPort), hp->numeric, hp->ipv6};
}

bool AllowList::add(QStringView text) {
    Rule rule;
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0) {
        const QStringView address = text.first(slash);
        const bool v6 = address.contains(u':');
        const std::optional<int> bits = parseNumber(text.sliced(slash + 1), v6 ? 128 : 32);
        const std::optional<Address> a = addressBytes(address, v6);
        if (!a || !bits)
            return false;
        rule.bits = *bits;
        rule.ipv6 = v6;
        rule.address = *a;
        // Inside ::ffff:0:0/96 a network is the IPv4 one it maps.
        if (v6 && *bits >= 96 && v4Mapped(*a)) {
            rule.bits = *bits - 96;
            rule.ipv6 = false;
            rule.address = unmapped(*a);
        }
    } else {
        // A bare IPv6 address ("::1") has no port: it is "[::1]".
        const bool bareV6 = !text.startsWith(u'[') && text.count(u':') > 1;
        const QString bracketed = bareV6 ? QLatin1Char('[') + text.toString() + QLatin1Char(']') : QString();
        const std::optional<HostPort> hp = parseHostPort(bareV6 ? QStringView(bracketed) : text);
        if (!hp)
            return false;
        rule.port = hp->port;
        if (hp->numeric) {
            rule.ipv6 = hp->ipv6;
            rule.address = hp->address;
            rule.bits = hp->ipv6 ? 128 : 32;
        } else {
            rule.host = hp->host;
        }
    }
    rules_.push_back(rule);
    texts_.push_back(text.toString());
    return true;
}

bool AllowList::allows(const Target& target) const {
    // No rules means every target, also when each add so far returned false.
    if (rules_.empty())
        return true;
    Address address{};
    bool ipv6 = target.ipv6;
    if (target.numeric) {
        inet_pton(target.ipv6 ? AF_INET6 : AF_INET, target.host.toLatin1().constData(), address.data());
        // parseTarget never gives one, a Target made by hand might.
        if (ipv6 && v4Mapped(address)) {
            address = unmapped(address);
            ipv6 = false;
        }
    }
    for (const Rule& rule : rules_) {
        if (rule.port && *rule.port != target.port)
            continue;
        if (!rule.host.isEmpty()) {
            if (rule.host == target.host)
                return true;
            continue;
        }
        if (!target.numeric || rule.ipv6 != ipv6)
            continue;
        const int whole = rule.bits / 8, rest = rule.bits % 8;
        if (std::memcmp(address.data(), rule.address.data(), std::size_t(whole)) != 0)
            continue;
        const unsigned mask = (0xFF00u >> rest) & 0xFFu;
        // With /128, whole is 16 and rest is 0; testing rest first keeps index 16, past the
        // array's end, from being read.
        if (rest == 0 || (address[std::size_t(whole)] & mask) == (rule.address[std::size_t(whole)] & mask))
            return true;
    }
    return false;
}

}  // namespace talvex::unit
