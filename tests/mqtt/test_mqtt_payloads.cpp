// What the bridge says on the broker, without one: the topics and their
// names, a relay command read from its payload, the state and the Home
// Assistant discovery configs as JSON, the broker's address and the units
// file.

#include "mqtt/BridgeConfig.h"
#include "mqtt/Payloads.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <set>

using namespace talvex::mqtt;

namespace {

// Parses a payload that should be a JSON object. A parse error fails the calling test and prints
// the text, but does not stop it: the caller then gets an empty object, so its field checks may
// fail as well. Look at the parse failure first.
QJsonObject json(const std::string& s) {
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(s), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << s;
    return d.object();
}

struct PayloadRow {
    const char* name;
    const char* payload;
    // Three outcomes: on, off, and std::nullopt for a payload that must be refused. Refusal
    // differs from false, as a payload that isn't understood must not switch a relay off.
    std::optional<bool> wanted;
};
class RelayPayload : public testing::TestWithParam<PayloadRow> {};

// Compares optional with optional, so a refused payload never passes for "off", nor the reverse.
TEST_P(RelayPayload, IsReadOrRefused) { EXPECT_EQ(parseRelayPayload(GetParam().payload), GetParam().wanted); }

// Case and surrounding blanks, line ends included, don't matter: " On\r\n" is on. The rest must be
// the whole command, so JSON that merely contains ON is refused, and so is "2", though "0" and "1"
// are accepted. The lambda turns each row's name into the test's suffix, which gtest requires to
// be unique and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, RelayPayload,
    testing::Values(PayloadRow{"On", "ON", true}, PayloadRow{"OffLower", "off", false},
                    PayloadRow{"Blanks", " On\r\n", true}, PayloadRow{"One", "1", true}, PayloadRow{"Zero", "0", false},
                    PayloadRow{"True", "true", true}, PayloadRow{"Empty", "", std::nullopt},
                    PayloadRow{"Toggle", "TOGGLE", std::nullopt}, PayloadRow{"Two", "2", std::nullopt},
                    PayloadRow{"Json", "{\"state\":\"ON\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TopicRow {
    const char* name;
    const char* topic;
    const char* unit;  // nullptr: not a command topic
    // Not looked at where unit is nullptr.
    int channel;
};
class CommandTopics : public testing::TestWithParam<TopicRow> {};

TEST_P(CommandTopics, NameTheirRelayOrNothing) {
    const std::optional<CommandTopic> c = parseCommandTopic(Names{}, GetParam().topic);
    if (!GetParam().unit) {
        EXPECT_FALSE(c);
        return;
    }
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->unit, GetParam().unit);
    EXPECT_EQ(c->channel, GetParam().channel);
}

// Names{} supplies the default prefix talvex28. A command topic has exactly one level for the
// unit, which may not be empty, then relay, a channel from 1 to 4, and set. "TwoDigits" guards
// against reading 11 as channel 1 and switching the wrong relay.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTopics,
    testing::Values(TopicRow{"First", "talvex28/u1/relay/1/set", "u1", 1},
                    TopicRow{"Last", "talvex28/127_0_0_1_20000/relay/4/set", "127_0_0_1_20000", 4},
                    TopicRow{"ChannelZero", "talvex28/u1/relay/0/set", nullptr, 0},
                    TopicRow{"ChannelFive", "talvex28/u1/relay/5/set", nullptr, 0},
                    TopicRow{"TwoDigits", "talvex28/u1/relay/11/set", nullptr, 0},
                    TopicRow{"OtherPrefix", "other/u1/relay/1/set", nullptr, 0},
                    TopicRow{"NoSet", "talvex28/u1/relay/1", nullptr, 0},
                    TopicRow{"EmptyUnit", "talvex28//relay/1/set", nullptr, 0},
                    TopicRow{"Deeper", "talvex28/a/b/relay/1/set", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopicName, AddressesBecomeOneLevelOfLettersDigitsAndUnderscores) {
    EXPECT_EQ(topicName("127.0.0.1:20000"), "127_0_0_1_20000");
    // Each character that isn't allowed becomes its own underscore, and runs are not merged: "[::"
    // gives three, "]:" gives two. The mapping can't be undone, since '.' and ':' both end up as
    // '_'.
    EXPECT_EQ(topicName("[::1]:20000"), "___1__20000");
    EXPECT_TRUE(validName("boiler-room_2"));
    EXPECT_FALSE(validName("a/b"));
    // '+' is a wildcard in MQTT subscriptions, and '/' above would add a topic level.
    EXPECT_FALSE(validName("a+"));
    EXPECT_FALSE(validName(""));
    EXPECT_FALSE(validName(std::string(65, 'a')));
}

// The healthy unit from which the state tests start; each outage or fault is made by changing
// single fields of it. The error text is left empty.
UnitView upUnit() {
    UnitView u;
    u.up = u.everRead = true;
    u.connection = "ok";
    // Milliseconds since 1970 in UTC. The trailing 123 shows up as the .123 in the published time,
    // so a cut to whole seconds would be noticed.
    u.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'799'000'000'123));
    // Microvolts, with both signs, zero and the smallest steps of 1 and -1. Position is the
    // channel, counted from 0 here.
    u.analog = {1854052, -2500000, 0, 1, -1, 2500000, 7, 8};
    u.analogReady = true;
    u.contacts = {true, false, false, true};
    u.relays = {false, true, false, false};
    return u;
}

TEST(StatePayload, CarriesTheValuesInMicrovoltsAndVoltsAndWhetherEachIsFresh) {
    const QJsonObject s = json(statePayload(upUnit()));
    EXPECT_EQ(s["time"].toString(), "2027-01-03T18:13:20.123Z");
    EXPECT_EQ(s["connection"].toString(), "ok");
    const QJsonArray analog = s["analog"].toArray();
    ASSERT_EQ(analog.size(), 8);
    EXPECT_EQ(analog[0].toObject()["uV"].toInt(), 1854052);
    EXPECT_DOUBLE_EQ(analog[0].toObject()["V"].toDouble(), 1.854052);
    EXPECT_DOUBLE_EQ(analog[1].toObject()["V"].toDouble(), -2.5);
    // -1 µV is the smallest negative step; it must come out as -0.000001 V and not be rounded to
    // zero.
    EXPECT_DOUBLE_EQ(analog[4].toObject()["V"].toDouble(), -0.000001);
    EXPECT_TRUE(analog[7].toObject()["fresh"].toBool());
    EXPECT_TRUE(s["contacts"].toArray()[3].toObject()["on"].toBool());
    EXPECT_TRUE(s["relays"].toArray()[1].toObject()["on"].toBool());
    EXPECT_FALSE(s["relays"].toArray()[0].toObject()["on"].toBool());
    // Without an error the key is left out altogether, not sent as an empty string.
    EXPECT_FALSE(s.contains("error"));
}

// Only up, connection and error change. analogReady stays true, so the stale mark on the analog
// values must come from the outage alone, while the last reading, 1854052, is still sent.
TEST(StatePayload, InAnOutageKeepsTheLastValuesMarkedStaleWithTheReasonAndTheError) {
    UnitView u = upUnit();
    u.up = false;
    u.connection = "timeout";
    u.error = "relay Ch.1 not switched: the unit is offline (timeout)";
    const QJsonObject s = json(statePayload(u));
    EXPECT_EQ(s["connection"].toString(), "timeout");
    EXPECT_EQ(s["analog"].toArray()[0].toObject()["uV"].toInt(), 1854052);
    EXPECT_FALSE(s["analog"].toArray()[0].toObject()["fresh"].toBool());
    EXPECT_FALSE(s["relays"].toArray()[1].toObject()["fresh"].toBool());
    EXPECT_EQ(s["error"].toString(), QString::fromStdString(u.error));
}

// analogReady concerns the analog values alone: the contacts of the same reading stay fresh.
TEST(StatePayload, AnalogValuesTheUnitMarkedInvalidAreStaleThoughRead) {
    UnitView u = upUnit();
    u.analogReady = false;
    const QJsonObject s = json(statePayload(u));
    EXPECT_FALSE(s["analog"].toArray()[0].toObject()["fresh"].toBool());
    EXPECT_TRUE(s["contacts"].toArray()[0].toObject()["fresh"].toBool());
}

TEST(StatePayload, NeverReadHasNoTime) {
    EXPECT_TRUE(json(statePayload(UnitView{}))["time"].isNull());
}

// The order is the contract with discoveryConfigs: the checks below expect model at 0, software
// version at 1, serial number at 2, network address at 4 and the device's name at 5. The name
// holds quotes and an escape character, which would break the JSON if they were pasted in
// unescaped.
const std::array<std::string, 6> Info = {"TALVEX28", "Rev.1.00", "SN123", "HW-A", "02:00:00:00:00:01",
                                         "Boiler \"east\"\x1b[2J"};

struct DiscoveryRow {
    const char* name;
    // True offers the relays as switches that take commands, false as binary sensors that only
    // show their state.
    bool switches;
};
class Discovery : public testing::TestWithParam<DiscoveryRow> {};

TEST_P(Discovery, OneDeviceWithSixteenEntitiesOfDistinctIdsAndBothAvailabilities) {
    const Names names;
    const std::vector<Config> configs = discoveryConfigs(names, "u1", Info, GetParam().switches);
    std::set<QString> ids;
    std::map<std::string, int> components;
    std::set<QString> devices;
    for (const Config& c : configs) {
        // An empty payload isn't JSON, so json() would report a failure for it.
        if (c.payload.empty())
            continue;  // the other kind's relays, removed
        const QJsonObject o = json(c.payload);
        ids.insert(o["unique_id"].toString());
        // "homeassistant/" is 14 characters long, so the search finds the slash that ends the
        // component: "homeassistant/sensor/..." is cut to "homeassistant/sensor".
        components[c.topic.substr(0, c.topic.find('/', 14))]++;
        const QJsonObject d = o["device"].toObject();
        // Collects the whole device block as text. A single difference between entities would make
        // the set larger than one.
        devices.insert(QJsonDocument(d).toJson());
        EXPECT_EQ(d["serial_number"].toString(), "SN123");
        EXPECT_EQ(d["model"].toString(), "TALVEX28");
        EXPECT_EQ(d["sw_version"].toString(), "Rev.1.00");
        EXPECT_EQ(d["connections"].toArray()[0].toArray()[1].toString(), "02:00:00:00:00:01");
        EXPECT_EQ(d["name"].toString(), QStringLiteral("Boiler \"east\"\x1b[2J"));  // escaped, kept exactly
        // With "all", Home Assistant shows an entity as available only while both topics say so:
        // the bridge's own and the unit's.
        EXPECT_EQ(o["availability_mode"].toString(), "all");
        const QJsonArray a = o["availability"].toArray();
        ASSERT_EQ(a.size(), 2);
        EXPECT_EQ(a[0].toObject()["topic"].toString(), "talvex28/bridge/availability");
        EXPECT_EQ(a[1].toObject()["topic"].toString(), "talvex28/u1/availability");
        EXPECT_EQ(o["state_topic"].toString(), "talvex28/u1/state");
        // The slashes on both sides keep "/binary_sensor/" from matching.
        if (c.topic.find("/sensor/") != std::string::npos) {
            EXPECT_EQ(o["device_class"].toString(), "voltage");
            EXPECT_EQ(o["unit_of_measurement"].toString(), "V");
            EXPECT_EQ(o["state_class"].toString(), "measurement");
        }
        if (c.topic.find("/switch/") != std::string::npos) {
            // The topic ends in the channel digit and "/config", which is 7 characters, so the
            // digit sits 8 from the end. This holds for one-digit channels only.
            EXPECT_EQ(o["command_topic"].toString().toStdString(),
                      names.relayCommand("u1", c.topic[c.topic.size() - 8] - '0'));
            // The default of true makes a missing key fail too. A retained command would be
            // delivered again on a later subscription and could switch the relay unasked;
            // optimistic off makes Home Assistant wait for the reported state.
            EXPECT_FALSE(o["retain"].toBool(true));
            EXPECT_FALSE(o["optimistic"].toBool(true));
        }
    }
    // 8 voltages, 4 contacts and 4 relays.
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(components["homeassistant/sensor"], 8);
    // The 4 contacts always, plus the 4 relays when they can't be switched.
    EXPECT_EQ(components["homeassistant/binary_sensor"], GetParam().switches ? 4 : 8);
    EXPECT_EQ(components["homeassistant/switch"], GetParam().switches ? 4 : 0);
    // The relays' other kind is removed, so that a change of the flag leaves no stale entity.
    int removed = 0;
    for (const Config& c : configs)
        removed += c.payload.empty() && c.topic.find("relay") != std::string::npos;
    EXPECT_EQ(removed, 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, Discovery,
                         testing::Values(DiscoveryRow{"Switches", true}, DiscoveryRow{"ReadOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Removal isn't told which kind of relay was published, so it must cover both. Comparing the sets
// for equality also catches a removal sent to a topic that discovery never uses.
TEST(Discovery, RemovalEmptiesEveryTopicEitherKindUsed) {
    const Names names;
    std::set<std::string> used;
    for (bool switches : {true, false})
        for (const Config& c : discoveryConfigs(names, "u1", Info, switches))
            used.insert(c.topic);
    std::set<std::string> removed;
    for (const Config& c : discoveryRemoval(names, "u1")) {
        EXPECT_TRUE(c.payload.empty());
        removed.insert(c.topic);
    }
    EXPECT_EQ(removed, used);
}

// An empty prefix turns discovery off, for publishing and for removal alike.
TEST(Discovery, NoneWithoutAPrefix) {
    Names names;
    names.discoveryPrefix.clear();
    EXPECT_TRUE(discoveryConfigs(names, "u1", Info, true).empty());
    EXPECT_TRUE(discoveryRemoval(names, "u1").empty());
}

struct BrokerRow {
    const char* name;
    const char* text;
    // Where this is nullptr, port and tls below are not compared.
    const char* host;  // nullptr: refused
    int port;
    bool tls;
};
class Broker : public testing::TestWithParam<BrokerRow> {};

TEST_P(Broker, AddressIsReadOrRefused) {
    const std::optional<BrokerAddress> b = parseBroker(GetParam().text);
    if (!GetParam().host) {
        EXPECT_FALSE(b);
        return;
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host, GetParam().host);
    EXPECT_EQ(b->port, GetParam().port);
    EXPECT_EQ(b->tls, GetParam().tls);
}

// The scheme picks TLS and the default port, 1883 or 8883; a bare host counts as mqtt. A closing
// slash is tolerated and the brackets of an IPv6 address are dropped from the host. Port 0, a user
// name, another scheme and an empty host refuse the whole address.
INSTANTIATE_TEST_SUITE_P(
    Rows, Broker,
    testing::Values(BrokerRow{"Plain", "mqtt://broker.local", "broker.local", 1883, false},
                    BrokerRow{"PlainPort", "mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false},
                    BrokerRow{"Tls", "mqtts://broker.local", "broker.local", 8883, true},
                    BrokerRow{"TlsPort", "mqtts://127.0.0.1:28883/", "127.0.0.1", 28883, true},
                    BrokerRow{"Ipv6", "mqtt://[::1]:1885", "::1", 1885, false},
                    BrokerRow{"Ipv6NoPort", "mqtts://[::1]", "::1", 8883, true},
                    BrokerRow{"Bare", "localhost", "localhost", 1883, false},
                    BrokerRow{"OtherScheme", "http://broker", nullptr, 0, false},
                    BrokerRow{"PortZero", "mqtt://broker:0", nullptr, 0, false},
                    BrokerRow{"User", "mqtt://user@broker", nullptr, 0, false},
                    BrokerRow{"Empty", "mqtt://", nullptr, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitsFile, UnitsWithNamesCommentsAndErrorsByLine) {
    const UnitsParse p = parseUnitsFile("# plant A\n"
                                        "10.0.0.7 boiler\n"
                                        "  unit-2.local:20001   \t# no name\n"
                                        "\n"
                                        "bad..host\n"
                                        "10.0.0.8 bad/name\n"
                                        "[::1]:20002 v6\r\n");
    ASSERT_EQ(p.units.size(), 3u);
    EXPECT_EQ(p.units[0].name, "boiler");
    // No port in the file means 20000.
    EXPECT_EQ(p.units[0].target.key(), "10.0.0.7:20000");
    // Without a name the unit gets one from its address and port; the dash is kept, the dot and
    // colon become underscores.
    EXPECT_EQ(p.units[1].name, "unit-2_local_20001");
    EXPECT_EQ(p.units[2].name, "v6");
    ASSERT_EQ(p.errors.size(), 2u);
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(p.errors[0].rfind("line 5:", 0), 0u) << p.errors[0];
    EXPECT_EQ(p.errors[1].rfind("line 6:", 0), 0u) << p.errors[1];
}

TEST(UnitsFile, MergeRefusesTwiceListedUnitsTakenNamesAndUnitsOutsideAllow) {
    talvex::unit::AllowList allow;
    ASSERT_TRUE(allow.add(QStringLiteral("10.0.0.0/24")));
    std::vector<UnitEntry> units;
    const UnitsParse p = parseUnitsFile("10.0.0.1 a\n10.0.0.1 b\n10.0.0.2 a\n10.0.1.1 c\n10.0.0.3\n");
    const std::vector<std::string> refused = mergeUnits(units, p.units, allow);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].name, "a");
    EXPECT_EQ(units[1].name, "10_0_0_3_20000");
    EXPECT_EQ(refused.size(), 3u);
}

// Without "=" the name comes from address and port. A bad name refuses the whole argument and does
// not fall back to that derived name.
TEST(UnitArgument, TakesANameAfterAnEqualsSign) {
    EXPECT_EQ(parseUnitArgument("127.0.0.1:25000=u1")->name, "u1");
    EXPECT_EQ(parseUnitArgument("127.0.0.1:25000")->name, "127_0_0_1_25000");
    EXPECT_FALSE(parseUnitArgument("127.0.0.1=a/b"));
    EXPECT_FALSE(parseUnitArgument("127.0.0.1:0"));
}

}  // namespace
