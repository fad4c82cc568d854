#pragma once

// talvex28-mqtt's bridge: many units on one broker. Each unit is read
// every interval through the exporter's pool of kept links (the engine's
// Asio driver, exporter/TargetPool.h: a hung unit costs one timeout per
// outage and holds up nobody else); its state, availability and Home
// Assistant discovery are published retained; relay commands reach the
// unit through the same link, and its state follows the read-back. All the
// bridge's own state lives on one event loop, the MQTT client's.

#include "exporter/EventLoops.h"
#include "exporter/ExporterLog.h"
#include "exporter/TargetPool.h"
#include "mqtt/BridgeConfig.h"
#include "mqtt/MqttClient.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvex::mqtt {

class Bridge {
public:
    explicit Bridge(BridgeConfig config);
    ~Bridge();  // stops
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Reads the units file and starts the loops, the readings and the
    // broker's connection (retried until it comes). Throws
    // std::runtime_error when the units file cannot be read or the MQTT
    // client refuses its settings.
    void start();
    // Re-reads the units file (SIGHUP): a new unit is read from now on, a
    // unit taken out has its discovery configs, state and availability
    // removed. A file that cannot be read changes nothing.
    void reload();
    // The bridge's availability set offline, then a clean disconnect; the
    // loops stopped. Idempotent.
    void stop();

    struct Unit;

private:
    using Clock = std::chrono::steady_clock;

    void onConnected();
    void onMessage(const MqttClient::Message& m);
    void onCommand(const std::string& unit, int channel, const MqttClient::Message& m);
    void tick();
    void read(const std::shared_ptr<Unit>& u);
    void onReading(const std::shared_ptr<Unit>& u, const exporter::ProbeOutcome& o);
    void pumpRelays(const std::shared_ptr<Unit>& u);
    void onWritten(const std::shared_ptr<Unit>& u, int channel, const exporter::ProbeOutcome& o);
    void publishUnit(const std::shared_ptr<Unit>& u);  // all of it, after a connect
    void publishState(const std::shared_ptr<Unit>& u, bool force);
    void publishDiscovery(const std::shared_ptr<Unit>& u);
    void remove(const std::shared_ptr<Unit>& u);
    void apply(const std::vector<UnitEntry>& wanted);
    std::vector<UnitEntry> wantedUnits(bool& ok);
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid = nullptr);
    void flushLog();

    BridgeConfig config_;
    exporter::ExporterLog log_;
    exporter::EventLoops loops_;
    exporter::TargetPool pool_;
    asio::io_context& home_;  // the bridge's loop
    std::unique_ptr<MqttClient> mqtt_;
    std::unique_ptr<asio::steady_timer> ticker_, logTimer_;
    std::map<std::string, std::shared_ptr<Unit>> units_;  // by topic name
    bool started_ = false, stopping_ = false;
    bool toldCommandsOff_ = false;
    int stopMid_ = -1;                   // the last offline availability's message id
    std::function<void()> afterOffline_;  // once it is acknowledged

};

}  // namespace talvex::mqtt
