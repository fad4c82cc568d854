#pragma once

// What the bridge says on the broker, as plain functions of what it knows:
// the topics, a unit's state, Home Assistant's discovery configs, and a
// relay command read from its payload. No I/O, so that tests read them.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::mqtt {

struct Names {
    std::string topicPrefix = "talvex28";
    std::string discoveryPrefix = "homeassistant";  // empty: no discovery

    std::string bridgeAvailability() const { return topicPrefix + "/bridge/availability"; }
    std::string unitAvailability(const std::string& unit) const { return topicPrefix + "/" + unit + "/availability"; }
    std::string state(const std::string& unit) const { return topicPrefix + "/" + unit + "/state"; }
    // Relay Ch.`channel` (1-4).
    std::string relayCommand(const std::string& unit, int channel) const;
    // Every relay of every unit, for the subscription.
    std::string relayCommandFilter() const { return topicPrefix + "/+/relay/+/set"; }
    std::string homeAssistantStatus() const { return discoveryPrefix + "/status"; }
};

// A unit's name in topics: the units file's, or its address with every
// character other than letters, digits, '-' and '_' as '_'
// ("127.0.0.1:20000" is "127_0_0_1_20000").
std::string topicName(std::string_view text);
// Whether `name` may stand in a topic as it is: 1 to 64 of letters,
// digits, '-' and '_'.
bool validName(std::string_view name);

// Which relay a command topic names: the unit's topic name and the channel,
// nullopt for any other topic.
struct CommandTopic {
    std::string unit;
    int channel = 0;
};
std::optional<CommandTopic> parseCommandTopic(const Names& names, std::string_view topic);

// "ON" or "OFF" (any case, blanks around), "1" or "0", "true" or "false":
// the relay's wanted state; nullopt for anything else.
std::optional<bool> parseRelayPayload(std::string_view payload);

// What the bridge last knew of a unit.
struct UnitView {
    // Whether the last reading answered; the values below are the last
    // answered ones, kept (and marked stale) through an outage.
    bool up = false;
    bool everRead = false;
    std::string connection = "none";  // the last reading's result: "ok", "timeout", "refused"...
    std::chrono::system_clock::time_point time{};  // of the last answered reading
    std::array<int, 8> analog{};  // microvolts
    bool analogReady = false;     // the unit marked them valid
    std::array<bool, 4> contacts{}, relays{};
    bool calibrating = false;
    std::string error;  // the last relay command's failure, until one succeeds
    // Model, firmware, serial number, hardware, MAC address, unit name.
    std::array<std::string, 6> info;
};

// The retained state: {"time", "connection", "analog": [{"uV", "V",
// "fresh"} x 8], "contacts" and "relays": [{"on", "fresh"} x 4],
// "calibrating", "error" (when there is one)}; a value is fresh when the
// last reading gave it (an analog value also only when the unit marked it
// valid). Compact, keys in that order.
std::string statePayload(const UnitView& unit);

// One discovery config: where it goes and what it holds (empty: removed).
struct Config {
    std::string topic;
    std::string payload;
};
// The sixteen configs of a unit: 8 voltage sensors, 4 contacts as binary
// sensors, 4 relays as switches (`relaySwitches`) or binary sensors; and,
// with empty payloads, the four of the relays' other kind, so that a
// change of --relay-commands leaves no stale entity. `unit` is its topic
// name, `info` its identification. Nothing without a discovery prefix.
std::vector<Config> discoveryConfigs(const Names& names, const std::string& unit, const std::array<std::string, 6>& info,
                                     bool relaySwitches);
// Every config topic a unit may have used, with empty payloads: its removal.
std::vector<Config> discoveryRemoval(const Names& names, const std::string& unit);

// ISO 8601 in UTC with milliseconds: "2027-01-03T18:30:00.123Z".
std::string isoTime(std::chrono::system_clock::time_point t);

}  // namespace talvex::mqtt
