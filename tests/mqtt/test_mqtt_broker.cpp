// The bridge as a program against Debian's mosquitto, started by the test
// on a free loopback port, and the simulator; read and driven with
// mosquitto_sub and mosquitto_pub, the unit's coils checked with
// talvex28ctl. Discovery's contents, the state's values, a relay switched
// by a command and confirmed by the unit, a retained command ignored (MQTT
// 5 and 3.1.1), relays left alone without --relay-commands, a unit's outage,
// the bridge's death and stop, a broker restart, TLS with a password file,
// a hung unit among others, commands merged, Home Assistant's restart,
// and a unit taken out of the units file. Skipped where mosquitto is not
// installed.

#include "tests/mqtt/MqttRig.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <set>

using namespace talvex::mqtttest;
using talvex::eventually;

namespace {

// Text that is not a JSON object gives an empty one, whose fields read as empty strings, 0 or
// false.
QJsonObject json(const std::string& s) { return QJsonDocument::fromJson(QByteArray::fromStdString(s)).object(); }

// Relays count from 1 as in the topics, the array from 0: relay 1 is element 0.
bool relayInState(const std::string& state, int n) {
    return json(state)["relays"].toArray()[n - 1].toObject()["on"].toBool();
}

// Gives each test its own broker, so no retained message carries over from another test. Bridges
// and simulators are locals of the test body and are stopped before the fixture's broker goes.
class MqttBridge : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from this function with the broker still null. A derived SetUp has to
        // check for it before going on.
        if (!installed("mosquitto") || !installed("mosquitto_sub") || !installed("mosquitto_pub"))
            GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
        broker = std::make_unique<Broker>();
    }

    // The bridge for `units`, every 0.2 s.
    std::unique_ptr<Child> bridge(const QStringList& units, const QStringList& more = {}, const Broker* on = nullptr,
                                  const QString& scheme = QStringLiteral("mqtt")) {
        // Without a broker of its own the bridge gets the fixture's. The short interval keeps the
        // waits for a next reading short.
        QStringList args{"--broker", QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg((on ? on : broker.get())->port()),
                         "--interval", "0.2", "--timeout", "1000"};
        for (const QString& u : units)
            args << "--unit" << u;
        args += more;
        // Returns once the process has started, not once it is connected; tests first wait for a
        // retained topic. The counter gives each bridge of a test its own log, bridge1.log and
        // then bridge2.log.
        return std::make_unique<Child>(bridgePath(), args, dir.filePath(QStringLiteral("bridge%1.log").arg(++bridges)));
    }

    // Waits for the retained value of `topic` to be `value`.
    bool retainedIs(const QString& topic, const std::string& value, const QStringList& clientArgs = {}) {
        // The topic is looked up by its exact name, so it cannot hold wildcards. A missing topic
        // never matches, not even an empty value.
        return eventually([&] {
            const auto r = broker->retained(topic, clientArgs);
            const auto it = r.find(topic.toStdString());
            return it != r.end() && it->second == value;
        });
    }
    // The unit's state, once one is retained.
    std::string state(const QString& unit) {
        // Returns whatever is retained, which may be older than the event a test has just caused;
        // a test waiting for a change must poll this. Empty if no state appears in time.
        std::string s;
        eventually([&] {
            const auto r = broker->retained(QStringLiteral("talvex28/%1/state").arg(unit));
            s = r.empty() ? std::string() : r.begin()->second;
            return !s.empty();
        });
        return s;
    }

    QTemporaryDir dir;
    std::unique_ptr<Broker> broker;
    int bridges = 0;
};

TEST_F(MqttBridge, DiscoveryHoldsOneDeviceWithSixteenEntitiesAndTheStateTheUnitsValues) {
    // Inputs are given in microvolts by channel number, and the text of info 3 is expected back as
    // the device's serial number.
    Simulator sim({"--ain", "1=1854052", "--ain", "8=-2500000", "--info", "3=SN-0042"});
    auto b = bridge({sim.target() + "=u1"}, {"--relay-commands"});
    std::map<std::string, std::string> configs;
    // Waits for at least 16, so that a surplus config ends the wait too and is then caught by the
    // exact count.
    ASSERT_TRUE(eventually([&] {
        configs = broker->retained(QStringLiteral("homeassistant/#"));
        return configs.size() >= 16;
    })) << b->log().toStdString();
    EXPECT_EQ(configs.size(), 16u);  // the read-only relays' configs are empty: none retained
    std::map<std::string, int> components;
    std::set<QString> ids, devices;
    for (const auto& [topic, payload] : configs) {
        // "homeassistant/" is 14 characters long, so this takes the part up to the next slash:
        // homeassistant/sensor/talvex28_u1/ain1/config counts as "sensor".
        components[topic.substr(14, topic.find('/', 14) - 14)]++;
        const QJsonObject o = json(payload);
        ids.insert(o["unique_id"].toString());
        devices.insert(o["device"].toObject()["identifiers"].toArray()[0].toString());
        EXPECT_EQ(o["device"].toObject()["serial_number"].toString(), "SN-0042");
    }
    EXPECT_EQ(components["sensor"], 8);
    EXPECT_EQ(components["binary_sensor"], 4);
    EXPECT_EQ(components["switch"], 4);
    // Sets drop duplicates: 16 ids from 16 configs mean that none is used twice, and a single
    // device identifier means that all entities share one device.
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(devices.size(), 1u);

    const QJsonObject s = json(state("u1"));
    EXPECT_EQ(s["connection"].toString(), "ok");
    EXPECT_EQ(s["analog"].toArray()[0].toObject()["uV"].toInt(), 1854052);
    // Channel 8 is element 7, and -2500000 microvolts are -2.5 V.
    EXPECT_DOUBLE_EQ(s["analog"].toArray()[7].toObject()["V"].toDouble(), -2.5);
    EXPECT_TRUE(s["analog"].toArray()[0].toObject()["fresh"].toBool());
    EXPECT_TRUE(retainedIs("talvex28/u1/availability", "online"));
    EXPECT_TRUE(retainedIs("talvex28/bridge/availability", "online"));
}

TEST_F(MqttBridge, ACommandSwitchesTheRelayAndTheStateFollowsTheUnitsReadBack) {
    Simulator sim;
    auto b = bridge({sim.target() + "=u1"}, {"--relay-commands"});
    // A command that is not retained reaches only clients already subscribed, so the test waits
    // for the bridge to be up before it sends one.
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    // The relay has to be off beforehand, or finding it on later would prove nothing.
    ASSERT_FALSE(sim.relay(1));
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/1/set", "ON", false));
    // The unit itself is asked first, then the state the bridge publishes. The two can differ for
    // a moment, so each is polled.
    EXPECT_TRUE(eventually([&] { return sim.relay(1); })) << b->log().toStdString();
    EXPECT_TRUE(eventually([&] { return relayInState(state("u1"), 1); }));
    EXPECT_FALSE(sim.relay(2));
    // Lower case on purpose: the payload is accepted in either case.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/1/set", "off", false));
    EXPECT_TRUE(eventually([&] { return !sim.relay(1); }));
    EXPECT_TRUE(eventually([&] { return !relayInState(state("u1"), 1); }));
    // A retained command cleared (the empty message the broker passes on) is
    // no command and no bad payload; a payload that is neither is logged and
    // switches nothing.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/2/set", "", true));
    // Sent after the empty message, so it also serves as a marker: once its complaint is in the
    // log, the empty one has had its turn, and the lack of a complaint about it means something.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/2/set", "maybe", false));
    EXPECT_TRUE(b->waitForLog("'maybe' is neither ON nor OFF"));
    EXPECT_FALSE(b->log().contains("'' is neither")) << b->log().toStdString();
    EXPECT_FALSE(sim.relay(2));
}

// The parameter is the value given to --mqtt-version, so the same body runs once for each protocol
// version.
class RetainedCommand : public MqttBridge, public testing::WithParamInterface<const char*> {};

TEST_P(RetainedCommand, PresentAtTheStartSwitchesNothingWhileALiveOneDoes) {
    Simulator sim;
    // Published before the bridge starts, so the broker hands both over when the bridge
    // subscribes.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/1/set", "ON", true));
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/2/set", "ON", true));
    auto b = bridge({sim.target() + "=u1"}, {"--relay-commands", "--mqtt-version", GetParam()});
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    // The bridge is subscribed: a live command for relay 3 is carried out,
    // and once it is, the retained ones had their chance long before.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/3/set", "ON", false));
    ASSERT_TRUE(eventually([&] { return sim.relay(3); })) << b->log().toStdString();
    // Lets further states go by, so that a retained command wrongly taken would have had time to
    // reach the unit. Only the delay matters here; the messages are not looked at.
    for (int i = 0; i < 3; ++i)
        broker->next("talvex28/u1/state");
    EXPECT_FALSE(sim.relay(1));
    EXPECT_FALSE(sim.relay(2));
    EXPECT_FALSE(relayInState(state("u1"), 1));
}

// Test names may hold only letters, digits and underscores, so "3.1.1" cannot be used as it is.
// The first character is enough to tell the two apart.
INSTANTIATE_TEST_SUITE_P(Versions, RetainedCommand, testing::Values("5", "3.1.1"),
                         [](const auto& info) { return std::string(info.param[0] == '5' ? "Mqtt5" : "Mqtt311"); });

TEST_F(MqttBridge, WithoutRelayCommandsNothingSwitchesAndTheRefusalIsLoggedOnce) {
    Simulator sim;
    auto b = bridge({sim.target() + "=u1"});
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/1/set", "ON", false));
    ASSERT_TRUE(b->waitForLog("relay commands are off"));
    // Sent only after the first refusal is in the log, and to another relay, so the count below
    // covers a second refusal and not a repeat of the same command.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/2/set", "ON", false));
    // Gives the second command time to switch something or to be logged again before both are
    // ruled out.
    for (int i = 0; i < 3; ++i)
        broker->next("talvex28/u1/state");
    EXPECT_FALSE(sim.relay(1));
    EXPECT_FALSE(sim.relay(2));
    EXPECT_EQ(b->log().count(QLatin1String("relay commands are off")), 1);
    // Read-only: the relays are binary sensors, and no switch is offered.
    const auto configs = broker->retained(QStringLiteral("homeassistant/#"));
    // The same relay is looked up under both components: it has to be there as one and absent as
    // the other.
    EXPECT_TRUE(configs.count("homeassistant/binary_sensor/talvex28_u1/relay1/config"));
    EXPECT_FALSE(configs.count("homeassistant/switch/talvex28_u1/relay1/config"));
}

TEST_F(MqttBridge, AStoppedUnitGoesOfflineAndACommandToItSaysSoWhileTheOthersStayOnline) {
    auto sim = std::make_unique<Simulator>();
    Simulator other;
    auto b = bridge({sim->target() + "=u1", other.target() + "=u2"}, {"--relay-commands"});
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    // Ends the process only. The object stays and keeps its port, so the bridge goes on asking an
    // address where nothing answers.
    sim->stop();
    EXPECT_TRUE(retainedIs("talvex28/u1/availability", "offline")) << b->log().toStdString();
    EXPECT_TRUE(retainedIs("talvex28/u2/availability", "online"));
    EXPECT_TRUE(retainedIs("talvex28/bridge/availability", "online"));
    // The retained state outlives the unit, so readers must be able to see that its values are
    // old: they are marked as not fresh and the connection is no longer ok.
    const QJsonObject stale = json(state("u1"));
    EXPECT_FALSE(stale["analog"].toArray()[0].toObject()["fresh"].toBool());
    EXPECT_NE(stale["connection"].toString(), "ok");

    ASSERT_TRUE(broker->publish("talvex28/u1/relay/1/set", "ON", false));
    // Polled because the state retained at first may date from before the command. The refusal has
    // to show in the unit's state as well as in the log.
    EXPECT_TRUE(eventually([&] {
        return json(state("u1"))["error"].toString().contains("not switched: the unit is offline");
    })) << b->log().toStdString();
    EXPECT_TRUE(b->log().contains("relay Ch.1 not switched"));
}

TEST_F(MqttBridge, AHungUnitCostsOneTimeoutAndHoldsUpNobody) {
    Simulator plant({"--units", "3", "--hang-units", "2"});
    const auto unit = [&](int k) { return QStringLiteral("127.0.0.1:%1=u%2").arg(plant.port() + k - 1).arg(k); };
    auto b = bridge({unit(1), unit(2), unit(3)});
    // Waiting for u2 to go offline first makes sure that the outage has begun before the others
    // are checked.
    ASSERT_TRUE(retainedIs("talvex28/u2/availability", "offline")) << b->log().toStdString();
    EXPECT_TRUE(retainedIs("talvex28/u1/availability", "online"));
    EXPECT_TRUE(retainedIs("talvex28/u3/availability", "online"));
    // The others go on being read, fresh, reading after reading.
    for (int i = 0; i < 5; ++i) {
        // The retained state would not do here, as it could be an old one. Each round takes a
        // message sent after the call, and an empty result fails the check of the connection.
        const QJsonObject s = json(broker->next("talvex28/u3/state"));
        EXPECT_EQ(s["connection"].toString(), "ok");
        EXPECT_TRUE(s["analog"].toArray()[0].toObject()["fresh"].toBool());
    }
    // One timeout for the outage; the readings since fail at once.
    const QString down = QStringLiteral("unit 127.0.0.1:%1 down").arg(plant.port() + 1);
    // Counted after the rounds above, in which the bridge kept running with u2 down; a line for
    // each failed reading would have shown by now. Unit 2 is on the plant's first port plus 1.
    EXPECT_EQ(b->log().count(down), 1) << b->log().toStdString();
    EXPECT_EQ(json(state("u2"))["connection"].toString(), "retrying");
}

TEST_F(MqttBridge, CommandsFasterThanARelayTakesAreMergedAndTheLastOneWins) {
    // The requests are counted in the simulator's log further down, and it writes them only with
    // --verbose.
    Simulator sim({"--verbose"});
    auto b = bridge({sim.target() + "=u1"}, {"--relay-commands"});
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    // Ten commands in one go (mosquitto_pub -l: a message a line), ending with ON.
    QProcess pub;
    pub.start(QStringLiteral("mosquitto_pub"), {"-h", "127.0.0.1", "-p", QString::number(broker->port()), "-t",
                                                "talvex28/u1/relay/1/set", "-q", "1", "-l"});
    ASSERT_TRUE(pub.waitForStarted());
    // Eleven lines, alternating and ending with ON, so a relay left at the second last command
    // would be off.
    pub.write("ON\nOFF\nON\nOFF\nON\nOFF\nON\nOFF\nON\nOFF\nON\n");
    // The client reads lines until its input ends; without this it would not exit and the wait
    // below would run out.
    pub.closeWriteChannel();
    ASSERT_TRUE(pub.waitForFinished(30'000));
    ASSERT_TRUE(b->waitForLog("ON asked"));
    // Waits until the log has named the relay at least once for each of the eleven commands, so
    // the writes are not counted while some are still to come.
    EXPECT_TRUE(eventually([&] { return b->log().count(QLatin1String("relay Ch.1")) >= 11; }));
    EXPECT_TRUE(eventually([&] { return sim.relay(1); }));
    EXPECT_TRUE(eventually([&] { return relayInState(state("u1"), 1); }));
    const qsizetype writes = sim.log().count(QLatin1String("fc 05 addr 0"));
    // At least one write must have reached the unit, and fewer than eleven mean that some commands
    // were merged. The exact number depends on timing and is left open.
    EXPECT_GE(writes, 1);
    EXPECT_LT(writes, 11) << sim.log().toStdString();
}

TEST_F(MqttBridge, HomeAssistantComingOnlineGetsTheConfigsAgain) {
    Simulator sim;
    auto b = bridge({sim.target() + "=u1"});
    // One entity's config stands for all of them.
    const QString config = QStringLiteral("homeassistant/sensor/talvex28_u1/ain1/config");
    ASSERT_TRUE(eventually([&] { return broker->retained(config).size() == 1; })) << b->log().toStdString();
    ASSERT_TRUE(broker->publish(config, QString(), true));  // gone, as after a lost broker store
    // The config must be seen to be gone first. Otherwise the check at the end could find the old
    // one and pass without anything being published again.
    ASSERT_TRUE(eventually([&] { return broker->retained(config).empty(); }));
    ASSERT_TRUE(broker->publish("homeassistant/status", "online", false));
    EXPECT_TRUE(eventually([&] { return broker->retained(config).size() == 1; })) << b->log().toStdString();
}

// One way for the bridge to end: the name becomes the test's suffix, and kill chooses SIGKILL over
// SIGTERM.
struct DeathRow {
    const char* name;
    bool kill;
};
class BridgeEnd : public MqttBridge, public testing::WithParamInterface<DeathRow> {};

TEST_P(BridgeEnd, SetsTheBridgesAvailabilityOffline) {
    Simulator sim;
    auto b = bridge({sim.target() + "=u1"});
    // Online has to be retained first, so that offline afterwards is a change caused by the
    // bridge's end.
    ASSERT_TRUE(retainedIs("talvex28/bridge/availability", "online")) << b->log().toStdString();
    if (GetParam().kill) {
        b->kill9();  // the broker's will
    } else {
        // Exit code 0 shows that the bridge handled SIGTERM itself; dying of the signal would give
        // -1.
        EXPECT_EQ(b->stop(), 0);
        EXPECT_TRUE(b->log().contains("stopped"));
    }
    EXPECT_TRUE(retainedIs("talvex28/bridge/availability", "offline"));
    // A clean DISCONNECT on SIGTERM (which does not fire the will), the
    // socket just gone on SIGKILL.
    const QString broker_log = broker->log();
    // Compares two truths: the broker's line about a disconnected client must be there after
    // SIGTERM and must be missing after SIGKILL.
    EXPECT_EQ(broker_log.contains(QRegularExpression("Client talvex28-mqtt-\\S+ disconnected")), !GetParam().kill)
        << broker_log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rows, BridgeEnd, testing::Values(DeathRow{"Killed", true}, DeathRow{"Terminated", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MqttBridge, AfterTheBrokerRestartsEverythingIsPublishedAgain) {
    Simulator sim;
    auto b = bridge({sim.target() + "=u1"}, {"--relay-commands"});
    ASSERT_TRUE(retainedIs("talvex28/u1/availability", "online")) << b->log().toStdString();
    // Kept because the bridge knows the broker only by the address on its command line; the new
    // broker has to come up on the same port.
    const quint16 port = broker->port();
    // The old broker must be gone before the new one is made, as both use the same port.
    broker.reset();  // its retained messages go with its directory
    ASSERT_TRUE(b->waitForLog("connection lost"));
    // Starts with an empty directory, so whatever is found retained from here on was published
    // after the restart.
    broker = std::make_unique<Broker>(QString(), port);
    EXPECT_TRUE(retainedIs("talvex28/bridge/availability", "online")) << b->log().toStdString();
    EXPECT_TRUE(retainedIs("talvex28/u1/availability", "online"));
    EXPECT_TRUE(eventually([&] { return broker->retained(QStringLiteral("homeassistant/#")).size() == 16; }));
    EXPECT_EQ(json(state("u1"))["connection"].toString(), "ok");
    // And commands are taken again.
    ASSERT_TRUE(broker->publish("talvex28/u1/relay/4/set", "ON", false));
    EXPECT_TRUE(eventually([&] { return sim.relay(4); }));
}

TEST_F(MqttBridge, AUnitTakenOutOfTheUnitsFileLosesItsConfigsStateAndAvailability) {
    Simulator one, two;
    const QString file = dir.filePath(QStringLiteral("units"));
    // Rewrites the whole file. It is closed when the lambda returns, so the text is on disk before
    // the bridge is told to read it.
    const auto write = [&](const QString& text) {
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
    };
    write(QStringLiteral("# two units\n%1 one\n%2 two\n").arg(one.target(), two.target()));
    auto b = bridge({}, {"--units-file", file});
    // Each unit has 16 configs, so two units make 32 and one is left with 16.
    ASSERT_TRUE(eventually([&] { return broker->retained(QStringLiteral("homeassistant/#")).size() == 32; }))
        << b->log().toStdString();
    write(QStringLiteral("%1 one\n").arg(one.target()));
    // The running bridge takes up the changed file on SIGHUP; it is not restarted.
    b->hangUp();
    EXPECT_TRUE(eventually([&] { return broker->retained(QStringLiteral("homeassistant/#")).size() == 16; }))
        << b->log().toStdString();
    // The number alone could be right with the wrong unit removed, so each remaining topic is
    // checked to belong to "one".
    for (const auto& [topic, payload] : broker->retained(QStringLiteral("homeassistant/#")))
        EXPECT_NE(topic.find("talvex28_one/"), std::string::npos) << topic;
    // The wildcard covers the removed unit's state and availability together. The other unit's
    // topics must survive.
    EXPECT_TRUE(broker->retained(QStringLiteral("talvex28/two/#")).empty());
    EXPECT_FALSE(broker->retained(QStringLiteral("talvex28/one/#")).empty());
}

// TLS with a password file: certificates made by openssl for the test.
class MqttBridgeTls : public MqttBridge {
protected:
    void SetUp() override {
        MqttBridge::SetUp();
        // A skip in the base's SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        if (!installed("openssl") || !installed("mosquitto_passwd"))
            GTEST_SKIP() << "openssl or mosquitto_passwd is not installed";
        // Runs in the test's directory, so the commands can use bare file names. True only if the
        // whole command line ended with 0.
        const auto sh = [&](const QString& command) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start(QStringLiteral("sh"), {"-c", command});
            return p.waitForFinished(60'000) && p.exitCode() == 0;
        };
        ASSERT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
                       "2>/dev/null"));
        ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                       "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in "
                       "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext "
                       "2>/dev/null"));
        // The two password files differ only in their content, so the two bridges of the test
        // differ in nothing but the password.
        ASSERT_TRUE(sh("mosquitto_passwd -b -c passwd bridge s3cret && printf 's3cret\\n' > bridge.pass && printf "
                       "'wrong\\n' > wrong.pass && chmod 0644 passwd"));
        const QString d = dir.path();
        // Takes the place of the plain broker made by the base, which is stopped once the new one
        // listens. The two run side by side for a moment, on ports and in directories of their
        // own.
        broker = std::make_unique<Broker>(QStringLiteral("allow_anonymous false\npassword_file %1/passwd\ncafile "
                                                         "%1/ca.pem\ncertfile %1/server.pem\nkeyfile %1/server.key\n")
                                              .arg(d));
        // This broker turns anonymous clients away, so the test's own readers need the certificate
        // and the login too.
        client = {"--cafile", d + "/ca.pem", "-u", "bridge", "-P", "s3cret"};
    }
    QStringList client;
};

TEST_F(MqttBridgeTls, TheBridgeConnectsOverTlsWithItsPasswordAndNotWithAWrongOne) {
    Simulator sim({"--ain", "2=1000000"});
    const QString d = dir.path();
    auto wrong = bridge({sim.target() + "=u1"}, {"--username", "bridge", "--password-file", d + "/wrong.pass",
                                                  "--ca-file", d + "/ca.pem"}, nullptr, "mqtts");
    // The first bridge is stopped before the second starts, so the online found afterwards can
    // only come from the one with the right password.
    EXPECT_TRUE(wrong->waitForLog("refused")) << wrong->log().toStdString();
    EXPECT_EQ(wrong->stop(), 0);
    auto b = bridge({sim.target() + "=u1"}, {"--username", "bridge", "--password-file", d + "/bridge.pass",
                                              "--ca-file", d + "/ca.pem"}, nullptr, "mqtts");
    EXPECT_TRUE(retainedIs("talvex28/u1/availability", "online", client)) << b->log().toStdString();
    std::string s;
    // The state() helper passes no login and would find nothing on this broker, so the same wait
    // is written out here with the client's arguments.
    EXPECT_TRUE(eventually([&] {
        const auto r = broker->retained(QStringLiteral("talvex28/u1/state"), client);
        s = r.empty() ? std::string() : r.begin()->second;
        return !s.empty();
    }));
    // Input 2 is element 1 of the array, and its value is the one given to the simulator.
    EXPECT_EQ(json(s)["analog"].toArray()[1].toObject()["uV"].toInt(), 1000000);
}

}  // namespace

int main(int argc, char** argv) {
    // Made before any test runs and kept until all have ended, as the tests start their processes
    // through Qt.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
