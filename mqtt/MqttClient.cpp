/*
 * Runs libmosquitto on an Asio loop without a thread of its own. Asio only reports when the socket
 * is ready; the library then reads or writes, and calls back into Callbacks from inside those
 * calls. An error leads through fail() to a pause and a new connect, until disconnect() ends the
 * cycle. Each connection has its number in generation_, by which handlers left over from an
 * earlier one know to stop. All calls belong on the loop's thread, as nothing here is locked.
 */
#include "mqtt/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace talvex::mqtt {

namespace {

// For a failed system call libmosquitto returns MOSQ_ERR_ERRNO, and the cause is in errno.
std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO)
        return std::string(std::strerror(errno));
    return mosquitto_strerror(rc);
}

// A broker drops the older of two clients with the same id, so the process id keeps two bridges on
// one host apart. The zeroed buffer, filled to one byte less than its size, stays terminated even
// when the name is cut.
std::string defaultClientId() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return "talvex28-mqtt-" + std::string(host) + "-" + std::to_string(getpid());
}

}  // namespace

struct MqttClient::Callbacks {
    static void connect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        auto* self = static_cast<MqttClient*>(obj);
        if (rc != 0) {
            // Refused (a bad password, say): the socket closes; retried later.
            const std::string why = rc < 128 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc);
            self->fail("the broker refused the connection: " + why);
            return;
        }
        // Set before the event, because publish() and subscribe() return false without it. The
        // backoff starts afresh only here and not when the socket opens, so a broker that accepts
        // the socket but refuses the login still sees growing pauses.
        self->connected_ = true;
        self->backoff_ = {};
        if (self->events_.connected)
            self->events_.connected();
    }
    // Only stops further publishing. The lost event and the retry are left to fail(), so that they
    // are not raised here as well.
    static void disconnect(mosquitto*, void* obj, int, const mosquitto_property*) {
        auto* self = static_cast<MqttClient*>(obj);
        if (self->stopping_)
            return;
        self->connected_ = false;
    }
    static void message(mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property*) {
        auto* self = static_cast<MqttClient*>(obj);
        if (!self->events_.message)
            return;
        Message m;
        m.topic = msg->topic ? msg->topic : "";
        // The payload is counted bytes, not a terminated string, and is copied because the library
        // frees the message after the callback.
        m.payload.assign(static_cast<const char*>(msg->payload), std::size_t(std::max(0, msg->payloadlen)));
        m.retained = msg->retain;
        self->events_.message(m);
    }
    // For QoS 1 this comes with the broker's acknowledgement, for QoS 0 as soon as the message is
    // sent.
    static void publish(mosquitto*, void* obj, int mid, int, const mosquitto_property*) {
        auto* self = static_cast<MqttClient*>(obj);
        if (self->events_.published)
            self->events_.published(mid);
    }
};

MqttClient::MqttClient(asio::io_context& loop, const BridgeConfig& config, Events events)
    : loop_(loop), config_(config), events_(std::move(events)), socket_(loop), misc_(loop), retry_(loop),
      random_(std::random_device{}()) {
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    const std::string id = config_.clientId.empty() ? defaultClientId() : config_.clientId;
    // `true` asks for a clean session, so subscriptions have to be made again after each connect.
    // `this` comes back as `obj` in the callbacks.
    m_ = mosquitto_new(id.c_str(), true, this);
    if (!m_)
        throw std::runtime_error("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    // A destructor does not run for an object whose constructor throws, so a refused setting has
    // to free the client here.
    const auto check = [this](int rc, const std::string& what) {
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(m_);
            throw std::runtime_error(what + ": " + errorText(rc));
        }
    };
    check(mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION,
                               config_.protocolVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
          "MQTT version");
    // A reading's burst of states must not wait for the broker's ACKs
    // (Nagle's algorithm against delayed ACKs: some 40 ms).
    check(mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
    // The bridge's availability says offline when the bridge dies: the
    // broker publishes it once it misses the keep-alive or the socket closes.
    const std::string will = config_.names.bridgeAvailability();
    // The will travels in the CONNECT packet, so it must be set before start(). It is retained, so
    // a client that subscribes later also learns that the bridge is gone.
    check(mosquitto_will_set(m_, will.c_str(), 7, "offline", 1, true), "will");
    if (!config_.username.empty())
        check(mosquitto_username_pw_set(m_, config_.username.c_str(),
                                        config_.password.empty() ? nullptr : config_.password.c_str()),
              "user name");
    if (config_.broker.tls || !config_.caFile.empty()) {
        if (config_.caFile.empty())
            check(mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "the system's CA certificates");
        check(mosquitto_tls_set(m_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(), nullptr,
                                config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                                config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr),
              "TLS");
    }
    mosquitto_connect_v5_callback_set(m_, &Callbacks::connect);
    mosquitto_disconnect_v5_callback_set(m_, &Callbacks::disconnect);
    mosquitto_message_v5_callback_set(m_, &Callbacks::message);
    mosquitto_publish_v5_callback_set(m_, &Callbacks::publish);
}

// Cancelling cannot recall a handler that is already queued; each holds a share of `alive_` and
// looks at it before it touches a member. detach() comes before the destroy, so that Asio has let
// go of the descriptor when the library closes it.
MqttClient::~MqttClient() {
    *alive_ = false;
    detach();
    misc_.cancel();
    retry_.cancel();
    mosquitto_destroy(m_);  // closes the socket, if any
}

// A broker that is down at this point is no error for the caller: fail() reports it and schedules
// the next try, which reuses the address given here.
void MqttClient::start() {
    const int rc = mosquitto_connect_async(m_, config_.broker.host.c_str(), config_.broker.port,
                                           config_.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS)
        return fail("cannot connect to " + config_.broker.host + ":" + std::to_string(config_.broker.port) + ": " +
                    errorText(rc));
    attach();
}

void MqttClient::attach() {
    const int fd = mosquitto_socket(m_);
    if (fd < 0)
        return fail("no socket");
    // A new socket may get the same descriptor number as the old one, so handlers compare
    // generations, not descriptors.
    ++generation_;
    ErrorCode ignored;
    socket_.assign(fd, ignored);
    reading_ = writing_ = false;
    waitRead();
    waitWrite();
    tick();
}

void MqttClient::detach() {
    ++generation_;
    reading_ = writing_ = false;
    if (socket_.is_open()) {
        // libmosquitto owns the descriptor: Asio only forgets it.
        socket_.cancel();
        socket_.release();
    }
}

// Waits for readiness only and reads nothing itself. `reading_` keeps a single wait armed, however
// often this is called.
void MqttClient::waitRead() {
    if (reading_ || !socket_.is_open())
        return;
    reading_ = true;
    socket_.async_wait(asio::posix::descriptor_base::wait_read,
                       [this, alive = alive_, g = generation_](const ErrorCode& ec) {
                           // `alive` has to be tested first: generation_ is a member and is gone
                           // once the client is destroyed.
                           if (!*alive || g != generation_ || ec)
                               return;
                           reading_ = false;
                           const int rc = mosquitto_loop_read(m_, 100);
                           // A refused login, for one, runs fail() inside the read. The result
                           // then belongs to a connection already given up, and acting on it would
                           // fail a second time.
                           if (g != generation_)
                               return;  // a callback failed or stopped the connection
                           if (rc != MOSQ_ERR_SUCCESS)
                               return fail("connection lost: " + errorText(rc));
                           waitRead();
                           // Handling what came in may have queued packets, such as
                           // acknowledgements or the states sent on a connect.
                           waitWrite();
                       });
}

void MqttClient::waitWrite() {
    // A socket is writable nearly all the time, so waiting with nothing to send would keep the
    // loop busy for no gain.
    if (writing_ || !socket_.is_open() || !mosquitto_want_write(m_))
        return;
    writing_ = true;
    socket_.async_wait(asio::posix::descriptor_base::wait_write,
                       [this, alive = alive_, g = generation_](const ErrorCode& ec) {
                           if (!*alive || g != generation_ || ec)
                               return;
                           writing_ = false;
                           const int rc = mosquitto_loop_write(m_, 100);
                           if (g != generation_)
                               return;
                           if (rc != MOSQ_ERR_SUCCESS)
                               return fail("connection lost: " + errorText(rc));
                           if (stopping_ && !mosquitto_want_write(m_)) {
                               // The DISCONNECT is written.
                               detach();
                               auto done = std::move(disconnected_);
                               disconnected_ = {};
                               if (done)
                                   done();
                               return;
                           }
                           waitWrite();
                       });
}

// One chain runs per connection: a new generation ends the old one, and attach() starts the next.
void MqttClient::tick() {
    misc_.expires_after(std::chrono::seconds(1));
    misc_.async_wait([this, alive = alive_, g = generation_](const ErrorCode& ec) {
        if (!*alive || ec || g != generation_)
            return;
        // Keep-alive: a PINGREQ when due, and the connection given up when
        // the broker missed its answer.
        const int rc = mosquitto_loop_misc(m_);
        if (g != generation_)
            return;
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("connection lost: " + errorText(rc));
        // A PINGREQ that the library could not write at once goes out through this wait.
        waitWrite();
        tick();
    });
}

// detach() changes the generation, which makes the caller's pending handlers give up. A connection
// lost while the DISCONNECT is being written counts as disconnected, so that whoever waits for it
// is released. Otherwise each failed attempt raises `lost` and schedules another.
void MqttClient::fail(const std::string& why) {
    connected_ = false;
    detach();
    misc_.cancel();
    if (stopping_) {
        auto done = std::move(disconnected_);
        disconnected_ = {};
        if (done)
            done();
        return;
    }
    if (events_.lost)
        events_.lost(why);
    scheduleRetry();
}

void MqttClient::scheduleRetry() {
    // Capped exponential backoff, each pause drawn in its upper half.
    backoff_ = backoff_.count() == 0 ? config_.retryMin : std::min(backoff_ * 2, config_.retryMax);
    // With a minimum of 500 ms and a maximum of 15000, the ceilings run 500, 1000, 2000, 4000,
    // 8000, 15000. The first pause is thus drawn from 250 to 500 and the last from 7500 to 15000.
    std::uniform_int_distribution<long> draw(long(backoff_.count()) / 2, long(backoff_.count()));
    const std::chrono::milliseconds pause(draw(random_));
    retry_.expires_after(pause);
    retry_.async_wait([this, alive = alive_](const ErrorCode& ec) {
        // disconnect() cancels this timer, but the handler may already be queued; `stopping_`
        // keeps it from connecting again.
        if (!*alive || ec || stopping_)
            return;
        const int rc = mosquitto_reconnect_async(m_);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("cannot connect to " + config_.broker.host + ":" + std::to_string(config_.broker.port) +
                        ": " + errorText(rc));
        attach();
    });
}

void MqttClient::cork() {
    // The states of one turn of the loop (a reading's burst, a reconnect's
    // republishing) leave in full segments: each message a segment of its
    // own, a thousand at once, overflows the loopback's backlog and waits
    // for TCP's 200 ms retransmission.
    const int fd = mosquitto_socket(m_);
    if (corked_ || fd < 0)
        return;
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0)
        return;
    corked_ = true;
    // Posted, so it runs after the current handler: however many messages that handler publishes,
    // the socket is corked once and uncorked once. Uncorking sends the last partial segment at
    // once.
    asio::post(loop_, [this, alive = alive_, g = generation_] {
        if (!*alive)
            return;
        // Cleared whatever the generation, or a new connection would never be corked. The option
        // itself is taken off only the socket it was set on.
        corked_ = false;
        const int zero = 0;
        if (g == generation_ && mosquitto_socket(m_) >= 0)
            setsockopt(mosquitto_socket(m_), IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    });
}

// False means that nothing was queued, and nothing is kept here for later; a caller has to send
// again after the next connect. True means handed to the library, not delivered.
bool MqttClient::publish(const std::string& topic, std::string_view payload, int qos, bool retain, int* mid) {
    if (!connected_)
        return false;
    cork();
    const int rc = mosquitto_publish(m_, mid, topic.c_str(), int(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    waitWrite();
    return true;
}

bool MqttClient::subscribe(const std::string& filter, int qos, bool noRetained) {
    if (!connected_)
        return false;
    // MQTT 3.1.1 has no such option, so there the retained messages still arrive, with their mark.
    const int options = noRetained && config_.protocolVersion == 5 ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
    const int rc = mosquitto_subscribe_v5(m_, nullptr, filter.c_str(), qos, options, nullptr);
    waitWrite();
    return rc == MOSQ_ERR_SUCCESS;
}

// Final, since `stopping_` is not taken back. `done` is called once, by one of three ways: here
// when there is no connection, by the write handler or fail() while the DISCONNECT is pending, or
// at the end when the library wrote it straight away.
void MqttClient::disconnect(std::function<void()> done) {
    stopping_ = true;
    retry_.cancel();
    if (!connected_ || !socket_.is_open()) {
        connected_ = false;
        detach();
        if (done)
            done();
        return;
    }
    disconnected_ = std::move(done);
    connected_ = false;
    mosquitto_disconnect(m_);
    writing_ = false;  // a wait for writing may be armed; one more is harmless
    waitWrite();
    // No wait was armed, so nothing is left to write and no handler will come to finish the
    // disconnect.
    if (!writing_) {
        detach();
        // Moved out before the call, so that it cannot be run a second time.
        auto d = std::move(disconnected_);
        disconnected_ = {};
        if (d)
            d();
    }
}

}  // namespace talvex::mqtt
