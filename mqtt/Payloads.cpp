/*
 * Turns what is known of a unit into the MQTT topics and JSON texts published for it, and reads
 * relay commands back out of topics and payloads. The JSON is assembled by hand: names and other
 * free text pass through quoted(), numbers and booleans are written directly. statePayload() fixes
 * a layout that the templates written by discoveryConfigs() index into, so keys and array order
 * have to change in both together. An incoming command goes through parseCommandTopic() for unit
 * and channel and parseRelayPayload() for the wanted state. Nothing is kept between calls.
 */
#include "mqtt/Payloads.h"

#include "core/ShownText.h"

#include <QString>

#include <cstdio>
#include <ctime>

namespace talvex::mqtt {

namespace {

// Spells out the ASCII ranges, so the answer does not hang on the locale, and a byte above 127,
// negative where char is signed, is simply refused.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A JSON string: the unit's texts kept exactly (bytes that are no UTF-8
// become U+FFFD), each hidden character and every control escaped, so that
// no subscriber's terminal or log is steered by a unit's name.
std::string quoted(const std::string& text) {
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    std::string out = "\"";
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        char32_t code = c.unicode();
        // A character above U+FFFF takes two UTF-16 units, joined here so that isHiddenCharacter()
        // judges the whole code point and not one half. The bound on i + 1 keeps a high surrogate
        // at the end from reading past the string.
        const bool pair = c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
        if (pair)
            code = QChar::surrogateToUcs4(c, s.at(i + 1));
        if (code == '"' || code == '\\') {
            out += '\\';
            out += char(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (isHiddenCharacter(code)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c.unicode()));
            out += buf;
            if (pair) {
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(s.at(i + 1).unicode()));
                out += buf;
            }
        } else {
            out += QString(pair ? s.mid(i, 2) : QString(c)).toStdString();
        }
        if (pair)
            ++i;
    }
    return out + "\"";
}

// Splits the integer into whole volts and six digits, so no floating point rounds a microvolt
// away: 1234567 gives 1.234567. The sign is written apart, since -50 has 0 whole volts and would
// lose it; it gives -0.000050.
std::string volts(int microvolts) {
    char buf[32];
    // Negating as unsigned is defined even for INT_MIN, whose magnitude does not fit an int.
    const unsigned magnitude = microvolts < 0 ? 0u - unsigned(microvolts) : unsigned(microvolts);
    std::snprintf(buf, sizeof buf, "%s%u.%06u", microvolts < 0 ? "-" : "", magnitude / 1'000'000u,
                  magnitude % 1'000'000u);
    return buf;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// The device block every config of a unit repeats, as Home Assistant wants.
std::string device(const std::string& unit, const std::array<std::string, 6>& info) {
    // Both choices are existing strings, so the reference binds to one of them and not to a
    // temporary.
    const std::string& name = info[5].empty() ? unit : info[5];
    std::string d = "{\"identifiers\":[" + quoted("talvex28_" + unit) + "]";
    if (!info[4].empty())
        d += ",\"connections\":[[\"mac\"," + quoted(info[4]) + "]]";
    d += ",\"name\":" + quoted(name) + ",\"manufacturer\":\"TALVEX\",\"model\":" + quoted(info[0].empty() ? "TALVEX28" : info[0]);
    if (!info[2].empty())
        d += ",\"serial_number\":" + quoted(info[2]);
    if (!info[1].empty())
        d += ",\"sw_version\":" + quoted(info[1]);
    if (!info[3].empty())
        d += ",\"hw_version\":" + quoted(info[3]);
    return d + "}";
}

// The component is the only part that tells a relay's switch from its binary_sensor:
// homeassistant/switch/talvex28_u1/relay1/config against
// homeassistant/binary_sensor/talvex28_u1/relay1/config.
std::string configTopic(const Names& names, const char* component, const std::string& unit, const std::string& object) {
    return names.discoveryPrefix + "/" + component + "/talvex28_" + unit + "/" + object + "/config";
}

}  // namespace

// parseCommandTopic() takes this layout apart again, so the two change together. The channel is
// not checked here.
std::string Names::relayCommand(const std::string& unit, int channel) const {
    return topicPrefix + "/" + unit + "/relay/" + std::to_string(channel) + "/set";
}

// Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes two underscores.
// Different texts can meet in one name: a.b and a:b both give a_b. An empty text stays empty,
// which validName() refuses.
std::string topicName(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (!nameChar(c))
            c = '_';
    return out;
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!nameChar(c))
            return false;
    return true;
}

// The prefix is removed whole, so it may hold slashes itself. With the prefix talvex28,
// talvex28/u1/relay/3/set gives unit u1 and channel 3, while talvex28/u1/relay/5/set gives
// nullopt.
std::optional<CommandTopic> parseCommandTopic(const Names& names, std::string_view topic) {
    const std::string head = names.topicPrefix + "/";
    if (topic.substr(0, head.size()) != head)
        return std::nullopt;
    topic.remove_prefix(head.size());
    const std::size_t slash = topic.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    CommandTopic c{std::string(topic.substr(0, slash)), 0};
    const std::string_view rest = topic.substr(slash);
    // The length test has to stand first: it ends the chain early, so index 7 and substr(8) are
    // reached only when all twelve characters are there.
    if (rest.size() != std::string_view("/relay/1/set").size() || rest.substr(0, 7) != "/relay/" ||
        rest.substr(8) != "/set" || rest[7] < '1' || rest[7] > '4' || !validName(c.unit))
        return std::nullopt;
    c.channel = rest[7] - '0';
    return c;
}

// A blank or unknown payload gives nullopt, which is not the same as off: the caller has to test
// for a value before reading it.
std::optional<bool> parseRelayPayload(std::string_view p) {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r'))
        p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r'))
        p.remove_suffix(1);
    std::string lower(p);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (lower == "on" || lower == "1" || lower == "true")
        return true;
    if (lower == "off" || lower == "0" || lower == "false")
        return false;
    return std::nullopt;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Integer division truncates toward zero, so times before 1970 are shifted to round down, and
    // the milliseconds below are brought into 0 to 999 to match: -1 ms is second -1 with 999 ms,
    // shown as 1969-12-31T23:59:59.999Z.
    const std::time_t secs = std::time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(((ms % 1000) + 1000) % 1000));
    return buf;
}

std::string statePayload(const UnitView& u) {
    std::string s = "{\"time\":";
    // Until a reading has answered, null stands here, so that the default time is not taken for a
    // reading made in 1970.
    s += u.everRead ? "\"" + isoTime(u.time) + "\"" : "null";
    s += ",\"connection\":" + quoted(u.connection) + ",\"analog\":[";
    const bool analogFresh = u.up && u.analogReady;
    for (std::size_t i = 0; i < u.analog.size(); ++i) {
        if (i)
            s += ',';
        // The same value twice: the exact integer, and the decimal number that the discovery
        // template reads.
        s += "{\"uV\":" + std::to_string(u.analog[i]) + ",\"V\":" + volts(u.analog[i]) + ",\"fresh\":" +
             boolText(analogFresh) + "}";
    }
    s += ']';
    // Contacts and relays share one shape. Their freshness hangs on the last reading alone,
    // without the validity mark that analog values need as well.
    const auto bits = [&](const char* key, const std::array<bool, 4>& v) {
        s += ",\"";
        s += key;
        s += "\":[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i)
                s += ',';
            s += std::string("{\"on\":") + boolText(v[i]) + ",\"fresh\":" + boolText(u.up) + "}";
        }
        s += ']';
    };
    bits("contacts", u.contacts);
    bits("relays", u.relays);
    s += std::string(",\"calibrating\":") + boolText(u.calibrating);
    if (!u.error.empty())
        s += ",\"error\":" + quoted(u.error);
    return s + "}";
}

std::vector<Config> discoveryConfigs(const Names& names, const std::string& unit,
                                     const std::array<std::string, 6>& info, bool relaySwitches) {
    std::vector<Config> out;
    if (names.discoveryPrefix.empty())
        return out;
    const std::string dev = device(unit, info);
    // Both must say online: the bridge (its will says offline when it dies)
    // and the unit (offline through an outage).
    const std::string common = ",\"availability\":[{\"topic\":" + quoted(names.bridgeAvailability()) +
                               "},{\"topic\":" + quoted(names.unitAvailability(unit)) +
                               "}],\"availability_mode\":\"all\",\"state_topic\":" + quoted(names.state(unit)) +
                               ",\"device\":" + dev;
    // The body is inserted right after the name key, so it must open with the name as a JSON
    // string, go on with whole members and end without a comma. It is not escaped here.
    const auto add = [&](const char* component, const std::string& object, const std::string& body) {
        out.push_back({configTopic(names, component, unit, object),
                       "{\"name\":" + body + ",\"unique_id\":" + quoted("talvex28_" + unit + "_" + object) +
                           ",\"object_id\":" + quoted("talvex28_" + unit + "_" + object) + common + "}"});
    };
    // Channels count from 1 in names, the JSON arrays from 0: Ch.3 is ain3 and reads analog[2].
    for (int ch = 1; ch <= 8; ++ch)
        add("sensor", "ain" + std::to_string(ch),
            "\"Analog input Ch." + std::to_string(ch) +
                "\",\"device_class\":\"voltage\",\"unit_of_measurement\":\"V\",\"state_class\":\"measurement\","
                "\"suggested_display_precision\":6,\"value_template\":\"{{ value_json.analog[" +
                std::to_string(ch - 1) + "].V }}\"");
    for (int ch = 1; ch <= 4; ++ch)
        add("binary_sensor", "di" + std::to_string(ch),
            "\"Contact input Ch." + std::to_string(ch) + "\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\","
            "\"value_template\":\"{{ 'ON' if value_json.contacts[" + std::to_string(ch - 1) + "].on else 'OFF' }}\"");
    for (int ch = 1; ch <= 4; ++ch) {
        const std::string object = "relay" + std::to_string(ch);
        const std::string value = "\"value_template\":\"{{ 'ON' if value_json.relays[" + std::to_string(ch - 1) +
                                  "].on else 'OFF' }}\"";
        if (relaySwitches) {
            // Not optimistic, never retained: the switch shows the unit's
            // read-back, and a command acts once, when it is sent.
            add("switch", object,
                "\"Relay output Ch." + std::to_string(ch) + "\",\"command_topic\":" +
                    quoted(names.relayCommand(unit, ch)) +
                    ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"state_on\":\"ON\",\"state_off\":\"OFF\","
                    "\"optimistic\":false,\"retain\":false,\"qos\":1," + value);
            // Same object under the other component: published retained, an empty payload makes
            // the broker drop the config it kept there.
            out.push_back({configTopic(names, "binary_sensor", unit, object), ""});
        } else {
            add("binary_sensor", object,
                "\"Relay output Ch." + std::to_string(ch) + "\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\"," + value);
            out.push_back({configTopic(names, "switch", unit, object), ""});
        }
    }
    return out;
}

// Covers both kinds of relay entity, as it is not told which was in use: 8 + 4 + 8 = 20 topics,
// the same ones discoveryConfigs() fills or empties. An entity added there needs its topic here
// too.
std::vector<Config> discoveryRemoval(const Names& names, const std::string& unit) {
    std::vector<Config> out;
    if (names.discoveryPrefix.empty())
        return out;
    for (int ch = 1; ch <= 8; ++ch)
        out.push_back({configTopic(names, "sensor", unit, "ain" + std::to_string(ch)), ""});
    for (int ch = 1; ch <= 4; ++ch)
        out.push_back({configTopic(names, "binary_sensor", unit, "di" + std::to_string(ch)), ""});
    for (int ch = 1; ch <= 4; ++ch) {
        out.push_back({configTopic(names, "binary_sensor", unit, "relay" + std::to_string(ch)), ""});
        out.push_back({configTopic(names, "switch", unit, "relay" + std::to_string(ch)), ""});
    }
    return out;
}

}  // namespace talvex::mqtt
