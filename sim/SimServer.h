#pragma once

// The simulator's network side: listens, takes connections (one thread
// each, up to a limit), reads whole Modbus/TCP requests and sends what a
// handler makes of them. It knows nothing of registers or faults. It
// refuses a connection it cannot serve (too many clients, no thread, no
// descriptor) by closing it at once, so that it neither aborts nor spins.
// It logs its refusals, and without `verbose` its connections and why they
// closed, at most once a second per cause, with their count.

#include "core/Clock.h"
#include "core/ThreadStarter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace talvex {

// What the server does with one request.
struct SimReply {
    std::vector<std::uint8_t> bytes;  // sent unless `send` is false
    int waitMs = 0;                   // before sending
    bool send = true;
    bool closeAfter = false;  // close the connection once sent (or not)
    bool reset = false;       // with closeAfter: a reset (RST, SO_LINGER 0) instead of a FIN
    int byteByByteMs = 0;     // > 0: the bytes one at a time, that many ms apart
    std::string note;         // for the log line of the request
};

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;
    int maxClients = 64;         // connections beyond it are refused
    // A client without a complete request for that long is closed, however
    // many bytes of one it trickles in, and so is one whose answer has waited
    // that long to be read; 0 = never.
    int idleTimeoutMs = 60'000;
    bool refuseConnections = false;
    // A log line per request, and every line of each connection (taken,
    // closed and why) as it comes instead of summarised.
    bool verbose = false;
    std::function<void(const std::string&)> log;  // from the server's threads
    // What the log's summaries count their seconds by (at most a line a
    // second per cause); null: the system's. It must outlive the server.
    Clock* logClock = nullptr;
    ThreadStarter startThread;  // empty: std::thread; when it fails, that one connection is refused
};

class SimServer {
public:
    // Called on the client threads, one request frame at a time per client.
    using Handler = std::function<SimReply(std::span<const std::uint8_t> request)>;

    SimServer(ServerOptions options, Handler handler);
    ~SimServer();  // stops
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and listens (backlog SOMAXCONN) and returns once connections are
    // taken. Throws std::runtime_error when it cannot listen.
    void start();
    void stop();  // closes every connection and joins the threads; idempotent

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:20000", "[::1]:20000"

    void setRefuseConnections(bool refuse);
    void dropConnections();

    std::uint64_t transactions() const;  // complete requests received
    int connections() const;             // open now
    std::uint64_t connectionsAccepted() const;
    std::uint64_t connectionsRefused() const;  // taken and closed at once
    void resetCounters();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace talvex
