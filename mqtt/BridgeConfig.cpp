/*
 * Turns the texts that name the broker and the units into checked values, without any I/O. Hosts
 * and ports go through one helper around unit::parseTarget, so the broker, the command line and
 * the units file accept the same spelling. Bad input is reported by an empty optional or an error
 * line and does not stop the rest of a file. mergeUnits then joins the lists and is the step that
 * applies the allow list and refuses duplicates.
 */
#include "mqtt/BridgeConfig.h"

#include <QString>

#include <set>

namespace talvex::mqtt {

namespace {

// '\r' counts as a blank, so a file with CRLF line ends parses like any other.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<unit::Target> target(std::string_view text) {
    return unit::parseTarget(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

// Without a name of its own a unit gets one derived from its target's key, so an entry's name does
// not depend on its place in the list.
UnitEntry entry(const unit::Target& t, std::string_view name) {
    return {t, name.empty() ? topicName(t.key().toStdString()) : std::string(name)};
}

}  // namespace

std::optional<BrokerAddress> parseBroker(std::string_view text) {
    BrokerAddress b;
    if (text.substr(0, 7) == "mqtt://") {
        text.remove_prefix(7);
    } else if (text.substr(0, 8) == "mqtts://") {
        text.remove_prefix(8);
        b.tls = true;
        b.port = 8883;
    }
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    // The host as a unit's target is written; the port the broker's own
    // unless given.
    std::string_view host = text;
    const std::size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    // Decides whether the last colon begins a port. In `broker:1884` it is the only colon, so it
    // does. With an IPv6 host H, `[H]:1884` has ']' just before it, while in `[H]` and in a bare H
    // with several colons the last colon belongs to the host, and the scheme's port stays.
    if (colon != std::string_view::npos && (bracketed ? colon > 0 && text[colon - 1] == ']' : text.find(':') == colon)) {
        host = text.substr(0, colon);
        const std::optional<unit::Target> withPort = target(text);
        if (!withPort)
            return std::nullopt;
        b.port = withPort->port;
    }
    // Only the host is taken from this result. Its port would be the default for a unit, not for a
    // broker.
    const std::optional<unit::Target> t = target(host);
    if (!t)
        return std::nullopt;
    b.host = t->host.toStdString();
    return b;
}

std::optional<UnitEntry> parseUnitArgument(std::string_view text) {
    std::string_view name;
    if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
        name = text.substr(eq + 1);
        text = text.substr(0, eq);
        // Applied even when nothing follows the '=', unlike in the units file, where a missing
        // name is accepted without this check.
        if (!validName(name))
            return std::nullopt;
    }
    const std::optional<unit::Target> t = target(text);
    if (!t)
        return std::nullopt;
    return entry(*t, name);
}

UnitsParse parseUnitsFile(std::string_view text) {
    UnitsParse out;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before any line is skipped, so the numbers in the errors match the file with its
        // comments and blank lines.
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trimmed(line);
        if (line.empty())
            continue;
        std::string_view address = line, name;
        // The name is all that follows the first blank: `unit1:1502  boiler # cellar` gives the
        // address `unit1:1502` and the name `boiler`, whereas `unit1 boiler room` hands `boiler
        // room` to validName as one name.
        if (const std::size_t blank = line.find_first_of(" \t"); blank != std::string_view::npos) {
            address = line.substr(0, blank);
            name = trimmed(line.substr(blank));
        }
        const std::optional<unit::Target> t = target(address);
        if (!t) {
            out.errors.push_back("line " + std::to_string(number) + ": '" + std::string(address) +
                                 "' is no HOST[:PORT]");
            continue;
        }
        if (!name.empty() && !validName(name)) {
            out.errors.push_back("line " + std::to_string(number) + ": the name '" + std::string(name) +
                                 "' is not 1 to 64 letters, digits, '-' or '_'");
            continue;
        }
        out.units.push_back(entry(*t, name));
    }
    return out;
}

// The first entry wins, and a refused one reserves neither its key nor its name, so a later entry
// may still use them. An empty allow list lets every target through. Entries already in `units`
// are not checked again.
std::vector<std::string> mergeUnits(std::vector<UnitEntry>& units, const std::vector<UnitEntry>& more,
                                    const unit::AllowList& allow) {
    std::vector<std::string> refused;
    std::set<std::string> keys, names;
    for (const UnitEntry& u : units) {
        keys.insert(u.target.key().toStdString());
        names.insert(u.name);
    }
    for (const UnitEntry& u : more) {
        const std::string key = u.target.key().toStdString();
        if (!allow.empty() && !allow.allows(u.target))
            refused.push_back(key + " is not allowed by --allow");
        else if (keys.count(key))
            refused.push_back(key + " is listed twice");
        else if (names.count(u.name))
            refused.push_back("the name " + u.name + " is taken by another unit");
        else {
            keys.insert(key);
            names.insert(u.name);
            units.push_back(u);
        }
    }
    return refused;
}

}  // namespace talvex::mqtt
