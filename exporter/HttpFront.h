#pragma once

// The exporter's HTTP/1.1 side on the event loops: no thread per
// connection, an idle keep-alive connection costs its descriptor and a few
// hundred bytes. Requests are parsed by Boost.Beast; each answer goes out
// as one buffer, formatted here, so that a status line never carries
// request text. It holds against clients that only open connections: each
// has a header timeout and an idle timeout, their number a cap below the
// descriptor limit (the newest gets in, the oldest silent ones make room),
// TLS state only once a client has sent a byte, and the bcrypt checks a
// bounded queue.

#include "exporter/Asio.h"
#include "exporter/EventLoops.h"
#include "exporter/WebConfig.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::exporter {

struct HttpRequest {
    bool head = false;       // HEAD: answered as GET, without the body
    std::string_view path;   // before '?', as sent (no decoding)
    std::string_view query;  // after '?', empty without one
    const http::request_header<>* header = nullptr;  // every field, Authorization included
    asio::io_context* loop = nullptr;  // the connection's loop, which the handler is called on

    // A header field's value, empty when absent.
    std::string_view field(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // more header fields
};

// The one answer to a request, from any thread, at any time (a probe
// answers when its unit does). Calling it again does nothing.
class Reply {
public:
    struct Target;  // the front's
    Reply() = default;
    explicit Reply(std::shared_ptr<Target> target) : target_(std::move(target)) {}
    void operator()(HttpResponse answer) const;

private:
    std::shared_ptr<Target> target_;
};

// What guards the front, swapped whole by HttpFront::secure().
struct FrontSecurity {
    std::shared_ptr<ssl::context> tls;  // nullptr: plain HTTP
    std::shared_ptr<BasicAuth> auth;    // nullptr or without users: no authentication
};

// How much the front lets clients hold.
struct FrontOptions {
    // From the accept until the first request's header (and body) has
    // come, TLS handshake included; for a later request, from its first
    // byte.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    // A kept connection waiting for its next request, or not reading its
    // answer. A request being answered is not idle.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
    // Connections at most (at least 1); a new one beyond it closes first
    // the oldest that never sent a whole request, then the one idle
    // longest, and is itself closed only when every other is answering.
    int maxConnections = 4096;
    // TLS connections holding TLS state (from their first byte) without a
    // whole request yet, at most (each costs some 80 KB); beyond, the
    // oldest of them is closed.
    int maxHandshakes = 256;
    // bcrypt checks waiting or running; a request beyond them gets 503
    // with Retry-After at once.
    int authQueue = 16;
};

// Why the front closed a connection before its client did.
enum class FrontClose { HeaderTimeout, IdleTimeout, Room };
inline constexpr std::array<FrontClose, 3> AllFrontCloses = {FrontClose::HeaderTimeout, FrontClose::IdleTimeout,
                                                             FrontClose::Room};
// "header_timeout", "idle_timeout", "room"
const char* frontCloseName(FrontClose why);

// What the front tells its owner, from any loop; each may be empty.
struct FrontEvents {
    std::function<void(const std::string& peer)> unauthorized;  // answered 401; peer "127.0.0.1"
    std::function<void(const std::string& peer)> authBusy;      // answered 503: the bcrypt queue is full
};

// The connection cap a process with `openFiles` descriptors can afford:
// what is left after its own (loops, log: a few per loop) and the unit
// links (`maxTargets`, at most half of the rest). At least 1.
int defaultMaxConnections(unsigned long openFiles, int maxTargets, std::size_t loops);

// GET and HEAD go to the handler, which answers through its Reply, maybe
// later; a handler that throws is answered 500 with the exception's text.
// Other methods are 405 with "Allow: GET, HEAD"; a malformed request 400
// (an HTTP/1.1 one without exactly one Host, a folded header line, a
// Transfer-Encoding in HTTP/1.0), one with over 8 KiB of header 431, over
// 64 KiB of body 413, a transfer coding other than chunked 501, each then
// closed. HTTP/1.1 connections are kept unless the client says close;
// HTTP/1.0 ones only with "Connection: keep-alive".
class HttpFront {
public:
    using Handler = std::function<void(const HttpRequest&, Reply)>;
    // Told of a failed accept (no descriptor, say); the front tries again
    // 100 ms later.
    using AcceptTrouble = std::function<void(const ErrorCode&)>;

    // A descriptor shortage at accept first closes a connection as the cap
    // does, with a descriptor held in reserve for that accept; told only
    // when no connection could make room.
    HttpFront(EventLoops& loops, Handler handler, AcceptTrouble trouble = {}, FrontOptions options = {},
              FrontEvents events = {});
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and listens (SO_REUSEADDR) and starts accepting on the loops;
    // throws boost::system::system_error when it cannot. Returns the bound
    // port.
    unsigned short listen(const std::string& address, unsigned short port);
    // Closes the listening socket (on its loop, waiting for it).
    void close();

    // From now on: connections accepted get `security`'s TLS (one that
    // fails its handshake is closed; plain HTTP gets a plain 400 that says
    // so, and no route sees it), and
    // every request its basic auth, before its method or path is looked
    // at: without the right credentials 401 with WWW-Authenticate. A bcrypt
    // hash is computed on a thread of its own, never on a loop. Connections
    // already open keep their TLS. nullptr: neither.
    void secure(std::shared_ptr<const FrontSecurity> security);

    // Connections open now.
    int connections() const;
    // bcrypt checks queued or running now.
    int passwordChecks() const;
    // TLS connections holding TLS state without a whole request yet.
    int handshakes() const;
    // Connections the front closed for `why`, since it started.
    std::uint64_t closed(FrontClose why) const;
    const FrontOptions& options() const;

    struct Shared;

private:
    void accept();
    void outOfDescriptors(const ErrorCode& ec);
    void trim();

    EventLoops& loops_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> retry_;
    std::unique_ptr<asio::steady_timer> trimTimer_;
    AcceptTrouble trouble_;
    int reserve_ = -1;   // a descriptor given up for an accept at EMFILE
    int peak_ = 0;       // connections at most since memory was last given back
};

// "Thu, 31 Dec 2026 16:00:00 GMT" for now, as the Date field carries it.
std::string httpDate();

}  // namespace talvex::exporter
