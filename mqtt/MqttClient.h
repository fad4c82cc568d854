#pragma once

// One MQTT connection (libmosquitto) driven by an Asio loop: its socket
// waited on by the loop, read and written when ready, its keep-alive from
// a timer; no thread of libmosquitto's own. It reconnects by itself when
// the broker goes, after a capped, jittered pause. Everything (calls and
// callbacks) happens on the loop's thread.

#include "exporter/Asio.h"
#include "mqtt/BridgeConfig.h"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

namespace talvex::mqtt {

namespace asio = exporter::asio;
using exporter::ErrorCode;

class MqttClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;  // the broker kept it: not sent now by anyone
    };
    struct Events {
        std::function<void()> connected;  // the broker accepted us: subscribe and publish afresh
        std::function<void(const std::string& why)> lost;  // or refused; a retry follows
        std::function<void(const Message&)> message;
        std::function<void(int mid)> published;  // a QoS 1 message's PUBACK
    };

    // Throws std::runtime_error when libmosquitto refuses the settings
    // (a TLS file it cannot read, say).
    MqttClient(asio::io_context& loop, const BridgeConfig& config, Events events);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // The first connect; a failure is retried as a lost connection is.
    void start();
    bool isConnected() const { return connected_; }

    // A publish; false when there is no connection (nothing is queued for a
    // later one: the caller publishes afresh when connected() comes).
    // `mid` receives the message id of a QoS 1 message.
    bool publish(const std::string& topic, std::string_view payload, int qos, bool retain, int* mid = nullptr);
    // `noRetained`: the broker's retained messages are not wanted (MQTT 5
    // says so on the subscription; 3.1.1 marks them, and Message says).
    bool subscribe(const std::string& filter, int qos, bool noRetained);

    // A clean DISCONNECT, written before `done` is called (or when the
    // connection fails meanwhile); no reconnect after it.
    void disconnect(std::function<void()> done);

    struct Callbacks;  // libmosquitto's, on the loop's thread within its read and write

private:
    friend struct Callbacks;

    void attach();   // after a connect began: wait on its socket
    void detach();   // the socket is gone or going
    void waitRead();
    void waitWrite();
    void fail(const std::string& why);
    void scheduleRetry();
    void tick();
    void cork();  // until the loop's current turn ends

    asio::io_context& loop_;
    BridgeConfig config_;
    Events events_;
    mosquitto* m_ = nullptr;
    asio::posix::stream_descriptor socket_;
    asio::steady_timer misc_, retry_;
    std::uint64_t generation_ = 0;  // moved on by every detach: old handlers are not ours
    bool writing_ = false, reading_ = false;
    bool connected_ = false, stopping_ = false;
    bool corked_ = false;
    std::function<void()> disconnected_;
    std::chrono::milliseconds backoff_{};
    std::minstd_rand random_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvex::mqtt
