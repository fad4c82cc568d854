#pragma once

// The exporter's HTTP/1.1 side on the event loops: no thread per
// connection, an idle keep-alive connection costs its descriptor and a few
// hundred bytes. Requests are parsed by Boost.Beast; each answer goes out
// as one buffer, formatted here, so that a status line never carries
// request text.

#include "exporter/Asio.h"
#include "exporter/EventLoops.h"
#include "exporter/WebConfig.h"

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

// GET and HEAD go to the handler, which answers through its Reply, maybe
// later; a handler that throws is answered 500 with the exception's text.
// Other methods are 405 with "Allow: GET, HEAD"; a malformed request 400,
// one with over 8 KiB of header 431 or over 64 KiB of body 413, each then
// closed. HTTP/1.1 connections are kept unless the client says close;
// HTTP/1.0 ones only with "Connection: keep-alive".
class HttpFront {
public:
    using Handler = std::function<void(const HttpRequest&, Reply)>;
    // Told of a failed accept (no descriptor, say); the front tries again
    // 100 ms later.
    using AcceptTrouble = std::function<void(const ErrorCode&)>;

    HttpFront(EventLoops& loops, Handler handler, AcceptTrouble trouble = {});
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

    struct Shared;

private:
    void accept();

    EventLoops& loops_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> retry_;
    AcceptTrouble trouble_;
};

// "Thu, 31 Dec 2026 16:00:00 GMT" for now, as the Date field carries it.
std::string httpDate();

}  // namespace talvex::exporter
