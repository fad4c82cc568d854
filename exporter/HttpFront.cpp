#include "exporter/HttpFront.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

namespace talvex::exporter {

namespace beast = boost::beast;

namespace {

constexpr std::size_t HeaderLimit = 8 * 1024;
constexpr std::size_t BodyLimit = 64 * 1024;

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

HttpResponse plain(int status, std::string body) {
    HttpResponse a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// The whole answer in one buffer: status line, fields, body.
std::string format(const HttpResponse& a, bool head, bool keepAlive, bool http10) {
    std::string out;
    out.reserve(160 + a.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(a.status);
    out += ' ';
    out += reason(a.status);
    out += "\r\nDate: ";
    out += httpDate();
    out += "\r\nContent-Type: ";
    out += a.contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(a.body.size());
    for (const auto& [name, value] : a.fields) {
        out += "\r\n";
        out += name;
        out += ": ";
        out += value;
    }
    if (!keepAlive)
        out += "\r\nConnection: close";
    else if (http10)
        out += "\r\nConnection: keep-alive";
    out += "\r\n\r\n";
    if (!head)
        out += a.body;
    return out;
}

}  // namespace

std::string httpDate() {
    // One formatting a second per thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached = buf;
        cachedSecond = now;
    }
    return cached;
}

std::string_view HttpRequest::field(std::string_view name) const {
    if (!header)
        return {};
    const auto it = header->find(beast::string_view(name.data(), name.size()));
    if (it == header->end())
        return {};
    const beast::string_view v = it->value();
    return {v.data(), v.size()};
}

struct HttpFront::Shared {
    Handler handler;
    std::atomic<int> connections{0};

    std::shared_ptr<const FrontSecurity> current() {
        const std::lock_guard lock(mutex);
        return security;
    }
    std::mutex mutex;
    std::shared_ptr<const FrontSecurity> security;
    // bcrypt's milliseconds, kept off the loops; made with the first users.
    std::unique_ptr<asio::thread_pool> hashing;
};

namespace {

class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    virtual ~SessionBase() = default;
    // On the session's loop, once per request.
    virtual void answer(HttpResponse a) = 0;
    // The same from another thread, while the session's loop has nothing of
    // it under way (it waits for this answer).
    virtual void answerElsewhere(HttpResponse a) {
        asio::post(loop(), [s = shared_from_this(), a = std::move(a)]() mutable { s->answer(std::move(a)); });
    }
    virtual asio::io_context& loop() = 0;
};

// A connection, plain (tcp::socket) or TLS (ssl::stream).
template <class Stream>
class Session : public SessionBase {
public:
    static constexpr bool Tls = !std::is_same_v<Stream, tcp::socket>;

    Session(tcp::socket socket, asio::io_context& loop, std::shared_ptr<HttpFront::Shared> shared,
            std::shared_ptr<const FrontSecurity> security)
        : loop_(loop), shared_(std::move(shared)), security_(std::move(security)),
          stream_(makeStream(std::move(socket))) {
        ++shared_->connections;
    }
    ~Session() override { --shared_->connections; }

    void start() {
        ErrorCode ignored;
        // Each answer is one write; nothing waits for an ACK.
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (Tls) {
            // A TLS client's first byte opens a handshake record (22); any
            // other is most likely plain HTTP, which gets a plain 400 that
            // says why, as Go's servers answer it, and never reaches a route.
            socket().async_read_some(asio::buffer(first_), [self = self()](const ErrorCode& ec, std::size_t n) {
                if (ec || n == 0)
                    return self->closeNow();
                if (self->first_[0] != 22)
                    return self->refusePlain();
                self->stream_.async_handshake(ssl::stream_base::server, asio::buffer(self->first_, n),
                                              [self](const ErrorCode& e, std::size_t) {
                                                  if (e)
                                                      return self->closeNow();
                                                  self->read();
                                              });
            });
        } else {
            read();
        }
    }

    void answer(HttpResponse a) override {
        out_ = format(a, head_, keepAlive_, http10_);
        asio::async_write(stream_, asio::buffer(out_), [self = self()](const ErrorCode& ec, std::size_t) {
            self->written(ec);
        });
    }

    // A probe answers on its target's loop: a plain connection's answer is
    // written from there and the wait for the next request starts there,
    // so that the session's loop wakes only for that request, never for a
    // hand-off. What the socket does not take at once goes out from the
    // session's loop. TLS streams stay on their loop.
    void answerElsewhere(HttpResponse a) override {
        if constexpr (Tls) {
            SessionBase::answerElsewhere(std::move(a));
        } else {
            out_ = format(a, head_, keepAlive_, http10_);
            const ssize_t n = ::send(socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == ssize_t(out_.size()))
                return written(ErrorCode());
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return written(ErrorCode(errno, boost::system::system_category()));
            out_.erase(0, n > 0 ? std::size_t(n) : 0);
            asio::post(loop_, [self = self()] {
                asio::async_write(self->stream_, asio::buffer(self->out_),
                                  [self](const ErrorCode& ec, std::size_t) { self->written(ec); });
            });
        }
    }

    asio::io_context& loop() override { return loop_; }

private:
    Stream makeStream(tcp::socket socket) {
        if constexpr (Tls)
            return Stream(std::move(socket), *security_->tls);
        else
            return socket;
    }
    tcp::socket& socket() {
        if constexpr (Tls)
            return stream_.next_layer();
        else
            return stream_;
    }
    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    void read() {
        parser_.emplace();
        parser_->header_limit(HeaderLimit);
        parser_->body_limit(BodyLimit);
        http::async_read(stream_, buffer_, *parser_,
                         [self = self()](const ErrorCode& ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(const ErrorCode& ec);
    void authorized(bool yes);
    void dispatch();

    void closeNow() {
        ErrorCode ignored;
        socket().close(ignored);
    }

    void refusePlain() {
        keepAlive_ = false;
        out_ = format(plain(400, "Client sent an HTTP request to an HTTPS server.\n"), false, false, false);
        asio::async_write(socket(), asio::buffer(out_), [self = self()](const ErrorCode&, std::size_t) {
            // Its request is left unread: a close would reset the answer away.
            ErrorCode ignored;
            self->socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    }

    // Reads what the plain client still sends until it closes (bounded: a
    // few reads of a request header), so that the answer is not reset.
    void drain(int left = 16) {
        socket().async_read_some(asio::buffer(first_), [self = self(), left](const ErrorCode& ec, std::size_t) {
            if (ec || left <= 1)
                return self->closeNow();
            self->drain(left - 1);
        });
    }

    void written(const ErrorCode& ec) {
        out_.clear();
        out_.shrink_to_fit();
        if (ec || !keepAlive_) {
            ErrorCode ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            socket().close(ignored);
            return;
        }
        read();
    }

    asio::io_context& loop_;
    std::shared_ptr<HttpFront::Shared> shared_;
    std::shared_ptr<const FrontSecurity> security_;  // its TLS context outlives the stream
    Stream stream_;
    beast::flat_buffer buffer_{HeaderLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool http10_ = false;
    std::string out_;
    char first_[512];  // a TLS connection's first bytes, before the handshake
};

}  // namespace

struct Reply::Target {
    std::shared_ptr<SessionBase> session;
    std::atomic<bool> used{false};
};

void Reply::operator()(HttpResponse answer) const {
    if (!target_ || target_->used.exchange(true))
        return;
    std::shared_ptr<SessionBase> s = target_->session;
    if (s->loop().get_executor().running_in_this_thread())
        s->answer(std::move(answer));
    else
        s->answerElsewhere(std::move(answer));
}

template <class Stream>
void Session<Stream>::onRequest(const ErrorCode& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        closeNow();
        return;
    }
    if (ec) {
        keepAlive_ = false;
        head_ = false;
        http10_ = false;
        if (ec == http::error::header_limit)
            answer(plain(431, "The request's header is too large.\n"));
        else if (ec == http::error::body_limit)
            answer(plain(413, "The request's body is too large.\n"));
        else if (ec.category() == http::make_error_code(http::error::bad_method).category())
            answer(plain(400, "The request is not valid HTTP/1.1.\n"));
        else
            closeNow();
        return;
    }
    const http::request<http::string_body>& req = parser_->get();
    keepAlive_ = req.keep_alive();
    http10_ = req.version() < 11;
    head_ = req.method() == http::verb::head;
    const std::shared_ptr<const FrontSecurity> now = shared_->current();
    const std::shared_ptr<BasicAuth> auth = now ? now->auth : nullptr;
    if (!auth || !auth->enabled())
        return dispatch();
    const auto field = req.find(http::field::authorization);
    if (field == req.end())
        return authorized(false);
    std::string header(field->value());
    if (auth->remembered(header.c_str()))
        return authorized(true);
    asio::post(*shared_->hashing, [self = self(), auth, header = std::move(header)] {
        const bool yes = auth->allows(header.c_str());
        asio::post(self->loop(), [self, yes] { self->authorized(yes); });
    });
}

template <class Stream>
void Session<Stream>::authorized(bool yes) {
    if (yes)
        return dispatch();
    HttpResponse a = plain(401, "Unauthorized: this exporter needs a user and password (basic auth).\n");
    a.fields.emplace_back("WWW-Authenticate", BasicAuthChallenge);
    answer(std::move(a));
}

template <class Stream>
void Session<Stream>::dispatch() {
    const http::request<http::string_body>& req = parser_->get();
    if (req.method() != http::verb::get && !head_) {
        HttpResponse a = plain(405, "Only GET and HEAD are served here.\n");
        a.fields.emplace_back("Allow", "GET, HEAD");
        answer(std::move(a));
        return;
    }
    const beast::string_view requestTarget = req.target();
    const std::string_view whole(requestTarget.data(), requestTarget.size());
    const std::size_t mark = whole.find('?');
    HttpRequest r;
    r.head = head_;
    r.path = whole.substr(0, mark);
    r.query = mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1);
    r.header = &req.base();
    r.loop = &loop_;
    auto target = std::make_shared<Reply::Target>();
    target->session = this->shared_from_this();
    Reply reply(std::move(target));
    try {
        shared_->handler(r, reply);
    } catch (const std::exception& e) {
        reply(plain(500, std::string("The exporter failed: ") + e.what() + "\n"));
    }
}

HttpFront::HttpFront(EventLoops& loops, Handler handler, AcceptTrouble trouble)
    : loops_(loops), shared_(std::make_shared<Shared>()), trouble_(std::move(trouble)) {
    shared_->handler = std::move(handler);
}

HttpFront::~HttpFront() {
    if (shared_->hashing) {
        shared_->hashing->stop();
        shared_->hashing->join();
        // The checks never run hold their sessions, which hold `shared_`.
        shared_->hashing.reset();
    }
}

void HttpFront::secure(std::shared_ptr<const FrontSecurity> security) {
    const std::lock_guard lock(shared_->mutex);
    if (security && security->auth && security->auth->enabled() && !shared_->hashing)
        shared_->hashing = std::make_unique<asio::thread_pool>(2);
    shared_->security = std::move(security);
}

int HttpFront::connections() const { return shared_->connections.load(); }

unsigned short HttpFront::listen(const std::string& address, unsigned short port) {
    const tcp::endpoint at(asio::ip::make_address(address), port);
    acceptor_ = std::make_unique<tcp::acceptor>(loops_.at(0));
    acceptor_->open(at.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    if (at.protocol() == tcp::v6())
        acceptor_->set_option(asio::ip::v6_only(true));
    acceptor_->bind(at);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    retry_ = std::make_unique<asio::steady_timer>(loops_.at(0));
    const unsigned short bound = acceptor_->local_endpoint().port();
    asio::post(loops_.at(0), [this] { accept(); });
    return bound;
}

void HttpFront::accept() {
    if (!acceptor_ || !acceptor_->is_open())
        return;
    asio::io_context& loop = loops_.next();
    acceptor_->async_accept(loop, [this, on = &loop, shared = shared_](const ErrorCode& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            if (trouble_)
                trouble_(ec);
            retry_->expires_after(std::chrono::milliseconds(100));
            retry_->async_wait([this](const ErrorCode& e) {
                if (!e)
                    accept();
            });
            return;
        }
        std::shared_ptr<const FrontSecurity> security = shared->current();
        if (security && security->tls)
            std::make_shared<Session<ssl::stream<tcp::socket>>>(std::move(socket), *on, shared, std::move(security))
                ->start();
        else
            std::make_shared<Session<tcp::socket>>(std::move(socket), *on, shared, std::move(security))->start();
        accept();
    });
}

void HttpFront::close() {
    if (!acceptor_)
        return;
    loops_.runOn(loops_.at(0), [this] {
        ErrorCode ignored;
        acceptor_->close(ignored);
        retry_->cancel();
    });
}

}  // namespace talvex::exporter
