#include "exporter/HttpFront.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <ctime>
#include <future>
#include <list>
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
    case 501: return "Not Implemented";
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

// Whether the header (the bytes up to its empty line) folds a field's
// value onto a line that starts with a blank (obs-fold), which Beast would
// quietly join.
bool foldsALine(std::string_view header) {
    for (std::size_t at = header.find("\r\n"); at != std::string_view::npos && at + 2 < header.size();
         at = header.find("\r\n", at + 2))
        if (header[at + 2] == ' ' || header[at + 2] == '\t')
            return true;
    return false;
}

// Whether the Transfer-Encoding fields, taken together, name exactly the
// chunked coding: anything else (gzip, chunked twice, chunked not last)
// frames a body this front cannot read.
template <class Fields>
bool onlyChunked(const Fields& fields) {
    int codings = 0;
    bool chunked = false;
    for (auto [it, end] = fields.equal_range(http::field::transfer_encoding); it != end; ++it) {
        const beast::string_view v = it->value();
        std::size_t from = 0;
        while (from <= v.size()) {
            std::size_t comma = v.find(',', from);
            if (comma == beast::string_view::npos)
                comma = v.size();
            beast::string_view item = v.substr(from, comma - from);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (!item.empty()) {
                ++codings;
                chunked = beast::iequals(item, "chunked");
            }
            from = comma + 1;
        }
    }
    return codings == 1 && chunked;
}

}  // namespace

const char* frontCloseName(FrontClose why) {
    switch (why) {
    case FrontClose::HeaderTimeout: return "header_timeout";
    case FrontClose::IdleTimeout: return "idle_timeout";
    case FrontClose::Room: return "room";
    }
    return "room";
}

int defaultMaxConnections(unsigned long openFiles, int maxTargets, std::size_t loops) {
    const long own = 32 + 4 * long(loops);  // epoll, eventfd and timerfd per loop; log, standard streams
    const long rest = long(std::min<unsigned long>(openFiles, 1ul << 30)) - own;
    if (rest <= 2)
        return 1;
    const long links = std::min<long>(std::max(0, maxTargets), rest / 2);
    return int(std::max<long>(1, rest - links));
}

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

namespace {
class SessionBase;
enum class Room { Silent, Handshaking, Busy, Idle, Gone };
}  // namespace

struct HttpFront::Shared {
    Handler handler;
    FrontOptions options;
    FrontEvents events;
    std::atomic<int> connections{0};
    std::atomic<int> hashes{0};  // bcrypt checks queued or running
    std::array<std::atomic<std::uint64_t>, AllFrontCloses.size()> closes{};

    void count(FrontClose why) { ++closes[std::size_t(why)]; }

    std::shared_ptr<const FrontSecurity> current() {
        const std::lock_guard lock(mutex);
        return security;
    }
    std::mutex mutex;
    std::shared_ptr<const FrontSecurity> security;
    // bcrypt's milliseconds, kept off the loops; made with the first users.
    std::unique_ptr<asio::thread_pool> hashing;

    // Every connection counted against the cap, in one of three lists, each
    // oldest first; a session moves between them by splice (no allocation).
    using Slots = std::list<std::weak_ptr<SessionBase>>;
    std::mutex roomMutex;
    // Silent: no byte yet or plain HTTP without a whole request;
    // handshaking: TLS state held, no whole request yet.
    Slots silent, handshaking, busy, idle;
    std::uint64_t accepted = 0;  // the sequence of accepts, for the oldest of two lists
    Slots& list(Room r) {
        switch (r) {
        case Room::Silent: return silent;
        case Room::Handshaking: return handshaking;
        case Room::Busy: return busy;
        default: return idle;
        }
    }
    std::size_t counted() const { return silent.size() + handshaking.size() + busy.size() + idle.size(); }
};

namespace {

class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    virtual ~SessionBase() = default;
    // On the session's loop, once per request.
    virtual void answer(HttpResponse a) = 0;
    // The same from another thread, while the session waits for this
    // answer and its loop has nothing of it under way.
    virtual void answerElsewhere(HttpResponse a) {
        asio::post(loop(), [s = shared_from_this(), a = std::move(a)]() mutable { s->answer(std::move(a)); });
    }
    virtual asio::io_context& loop() = 0;
    // On the session's loop: its first reads, then closed to make room.
    virtual void start() = 0;
    virtual void shed() = 0;

    // Under Shared::roomMutex.
    Room room = Room::Gone;
    int handing = 0;  // threads still starting its wait elsewhere: never a victim meanwhile
    HttpFront::Shared::Slots::iterator slot;
    std::uint64_t sequence = 0;  // in the order accepted
};

// Takes a session off the cap's lists: `why` it is closed now.
void leaveRoom(HttpFront::Shared& shared, SessionBase& s) {
    const std::lock_guard lock(shared.roomMutex);
    if (s.room == Room::Gone)
        return;
    shared.list(s.room).erase(s.slot);
    s.room = Room::Gone;
}

void moveRoom(HttpFront::Shared& shared, SessionBase& s, Room to) {
    const std::lock_guard lock(shared.roomMutex);
    if (s.room == Room::Gone || s.room == to)
        return;
    HttpFront::Shared::Slots& into = shared.list(to);
    into.splice(into.end(), shared.list(s.room), s.slot);
    s.room = to;
}

// The first entry of `l` still alive, or nullptr. An entry that no longer
// locks is ending on its loop, its destructor waiting for the lock to take
// it off.
std::shared_ptr<SessionBase> firstAlive(const HttpFront::Shared::Slots& l) {
    for (const std::weak_ptr<SessionBase>& entry : l)
        if (std::shared_ptr<SessionBase> s = entry.lock(); s && s->handing == 0)
            return s;
    return nullptr;
}

std::shared_ptr<SessionBase> takeOff(HttpFront::Shared& shared, std::shared_ptr<SessionBase> s) {
    shared.list(s->room).erase(s->slot);
    s->room = Room::Gone;
    return s;
}

// The connection that gives way first, taken off the lists: the oldest
// that never sent a whole request, then the one idle longest; nullptr when
// every one is answering. Under roomMutex.
std::shared_ptr<SessionBase> victim(HttpFront::Shared& shared) {
    std::shared_ptr<SessionBase> silent = firstAlive(shared.silent);
    std::shared_ptr<SessionBase> handshaking = firstAlive(shared.handshaking);
    if (silent && (!handshaking || silent->sequence < handshaking->sequence))
        return takeOff(shared, std::move(silent));
    if (handshaking)
        return takeOff(shared, std::move(handshaking));
    if (std::shared_ptr<SessionBase> idle = firstAlive(shared.idle))
        return takeOff(shared, std::move(idle));
    return nullptr;
}

void shedNow(HttpFront::Shared& shared, std::shared_ptr<SessionBase> s) {
    shared.count(FrontClose::Room);
    asio::io_context& loop = s->loop();
    asio::post(loop, [s = std::move(s)] { s->shed(); });
}

// A connection, plain or TLS: a TLS one holds a bare socket until the
// client's first byte, and its TLS state only from then on.
template <bool Tls>
class Session : public SessionBase {
public:
    using TlsStream = ssl::stream<tcp::socket&>;

    Session(tcp::socket socket, asio::io_context& loop, std::shared_ptr<HttpFront::Shared> shared,
            std::shared_ptr<const FrontSecurity> security)
        : loop_(loop), shared_(std::move(shared)), security_(std::move(security)), socket_(std::move(socket)),
          timer_(loop) {
        ++shared_->connections;
    }
    ~Session() override {
        leaveRoom(*shared_, *this);
        --shared_->connections;
    }

    void start() override {
        ErrorCode ignored;
        // Each answer is one write; nothing waits for an ACK.
        socket_.set_option(tcp::no_delay(true), ignored);
        arm(shared_->options.headerTimeout, FrontClose::HeaderTimeout);
        if constexpr (Tls) {
            // A TLS client's first byte opens a handshake record (22); any
            // other is most likely plain HTTP, which gets a plain 400 that
            // says why, as Go's servers answer it, and never reaches a route.
            socket_.async_wait(tcp::socket::wait_read, [self = self()](const ErrorCode& ec) {
                unsigned char first = 0;
                if (ec || ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK) != 1)
                    return self->closeNow();
                if (first != 22)
                    return self->refusePlain();
                self->startTls();
            });
        } else {
            readHeader();
        }
    }

    void answer(HttpResponse a) override {
        if (!socket_.is_open())
            return;
        out_ = format(a, head_, keepAlive_, http10_);
        arm(shared_->options.idleTimeout, FrontClose::IdleTimeout);
        asio::async_write(stream(), asio::buffer(out_), [self = self()](const ErrorCode& ec, std::size_t) {
            self->written(ec);
        });
    }

    // A probe answers on its target's loop. A plain connection's answer is
    // sent from there, and its wait for the next request starts there, so
    // that its own loop wakes only for that request, not for a hand-off.
    // Anything but the common case (TLS, a close, pipelined bytes, a socket
    // that does not take the whole answer) goes to the session's loop.
    void answerElsewhere(HttpResponse a) override {
        if constexpr (Tls) {
            SessionBase::answerElsewhere(std::move(a));
        } else {
            if (!keepAlive_ || drainAfter_ || buffer_.size() > 0 || !socket_.is_open() || !holdRoom())
                return SessionBase::answerElsewhere(std::move(a));
            std::string out = format(a, head_, keepAlive_, http10_);
            const ssize_t n = ::send(socket_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n != ssize_t(out.size())) {
                const int error = n < 0 ? errno : 0;
                out.erase(0, n > 0 ? std::size_t(n) : 0);
                releaseRoom(false);
                asio::post(loop_, [self = self(), out = std::move(out), error]() mutable {
                    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
                        return self->written(ErrorCode(error, boost::system::system_category()));
                    self->out_ = std::move(out);
                    self->arm(self->shared_->options.idleTimeout, FrontClose::IdleTimeout);
                    asio::async_write(self->socket_, asio::buffer(self->out_),
                                      [self](const ErrorCode& ec, std::size_t) { self->written(ec); });
                });
                return;
            }
            arm(shared_->options.idleTimeout, FrontClose::IdleTimeout);
            releaseRoom(true);
            awaitNext();
            const std::lock_guard lock(shared_->roomMutex);
            --handing;
        }
    }

    // While another thread answers, the session is nobody's victim: a close
    // on its loop would race that thread. False when it is already one.
    bool holdRoom() {
        const std::lock_guard lock(shared_->roomMutex);
        if (room != Room::Busy)
            return false;
        ++handing;
        return true;
    }
    // Idle from here, still held until its wait has started; or given back.
    void releaseRoom(bool idle) {
        const std::lock_guard lock(shared_->roomMutex);
        if (!idle) {
            --handing;
            return;
        }
        HttpFront::Shared::Slots& into = shared_->idle;
        into.splice(into.end(), shared_->list(room), slot);
        room = Room::Idle;
    }

    asio::io_context& loop() override { return loop_; }

    void shed() override { closeNow(); }

private:
    // TLS state costs tens of KiB a connection (OpenSSL's and Asio's
    // buffers): those that hold it without a whole request are capped
    // apart, the oldest giving way.
    void startTls() {
        if constexpr (Tls) {
            std::shared_ptr<SessionBase> gone;
            {
                const std::lock_guard lock(shared_->roomMutex);
                if (room == Room::Gone)
                    return;
                if (shared_->handshaking.size() >= std::size_t(shared_->options.maxHandshakes))
                    if (std::shared_ptr<SessionBase> oldest = firstAlive(shared_->handshaking))
                        gone = takeOff(*shared_, std::move(oldest));
                HttpFront::Shared::Slots& into = shared_->handshaking;
                into.splice(into.end(), shared_->list(room), slot);
                room = Room::Handshaking;
            }
            if (gone)
                shedNow(*shared_, std::move(gone));
            tls_.emplace(socket_, *security_->tls);
            // Its read and write buffers go back while it idles.
            SSL_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
            tls_->async_handshake(ssl::stream_base::server, [self = self()](const ErrorCode& e) {
                if (e)
                    return self->closeNow();
                self->readHeader();
            });
        }
    }

    auto& stream() {
        if constexpr (Tls)
            return *tls_;
        else
            return socket_;
    }
    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    // One timer a connection; a wait that lost a race with its re-arming
    // sees another generation and does nothing.
    void arm(std::chrono::milliseconds after, FrontClose why) {
        const std::uint64_t generation = ++generation_;
        timer_.expires_after(after);
        timer_.async_wait([weak = std::weak_ptr<SessionBase>(shared_from_this()), this, generation,
                           why](const ErrorCode& ec) {
            const std::shared_ptr<SessionBase> alive = weak.lock();
            if (ec || !alive || generation != generation_)
                return;
            shared_->count(why);
            closeNow();
        });
    }
    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(HeaderLimit);
        parser_->body_limit(BodyLimit);
        parser_->eager(false);
        parseBuffered();
    }

    // Feeds what has come to the parser until the header is whole, reading
    // more as needed; the raw header is seen before the parser takes it.
    void parseBuffered() {
        if (buffer_.size() > 0) {
            const auto data = buffer_.data();
            const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
            const std::size_t end = bytes.find("\r\n\r\n");
            if (end != std::string_view::npos && foldsALine(bytes.substr(0, end + 2)))
                return refuse(400, "The request folds a header line (obs-fold).\n");
            ErrorCode ec;
            const std::size_t used = parser_->put(data, ec);
            buffer_.consume(used);
            if (ec && ec != http::error::need_more)
                return failed(ec);
            if (parser_->is_header_done())
                return headerDone();
        }
        const std::size_t room = HeaderLimit + 1 - std::min(buffer_.size(), HeaderLimit);
        stream().async_read_some(buffer_.prepare(std::max<std::size_t>(room, 512)),
                                 [self = self()](const ErrorCode& ec, std::size_t n) {
                                     if (ec)
                                         return self->closeNow();
                                     self->buffer_.commit(n);
                                     self->parseBuffered();
                                 });
    }

    void headerDone() {
        const auto& h = parser_->get();
        keepAlive_ = false;
        head_ = h.method() == http::verb::head;
        http10_ = h.version() < 11;
        const auto host = h.equal_range(http::field::host);
        const long hosts = std::distance(host.first, host.second);
        if (hosts > 1 || (!http10_ && hosts == 0))
            return refuse(400, "An HTTP/1.1 request needs exactly one Host field.\n");
        if (h.find(http::field::transfer_encoding) != h.end()) {
            if (http10_)
                return refuse(400, "An HTTP/1.0 request cannot have a Transfer-Encoding.\n");
            if (!onlyChunked(h))
                return refuse(501, "Only the chunked transfer coding is served here.\n");
        }
        if (parser_->is_done())
            return onRequest({});
        http::async_read(stream(), buffer_, *parser_,
                         [self = self()](const ErrorCode& ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(const ErrorCode& ec);
    void failed(const ErrorCode& ec);
    void authorized(bool yes);
    void dispatch();

    void closeNow() {
        disarm();
        leaveRoom(*shared_, *this);
        ErrorCode ignored;
        socket_.close(ignored);
    }

    // Answers and closes: what the client sent cannot be trusted to frame
    // what follows.
    void refuse(int status, std::string text) {
        keepAlive_ = false;
        head_ = false;
        drainAfter_ = true;
        moveRoom(*shared_, *this, Room::Busy);
        answer(plain(status, std::move(text)));
    }

    void refusePlain() {
        out_ = format(plain(400, "Client sent an HTTP request to an HTTPS server.\n"), false, false, false);
        asio::async_write(socket_, asio::buffer(out_), [self = self()](const ErrorCode&, std::size_t) {
            self->closeAfterDrain();
        });
    }

    // Its request may be left unread: a close would reset the answer away.
    // Reads what the client still sends until it closes (bounded: a few
    // reads, within the header timeout armed at the start), so that the
    // answer is not reset.
    void closeAfterDrain() {
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drain(16);
    }
    void drain(int left) {
        socket_.async_read_some(buffer_.prepare(4096), [self = self(), left](const ErrorCode& ec, std::size_t) {
            if (ec || left <= 1)
                return self->closeNow();
            self->drain(left - 1);
        });
    }

    void written(const ErrorCode& ec) {
        out_.clear();
        out_.shrink_to_fit();
        if (ec)
            return closeNow();
        if (!keepAlive_) {
            if (drainAfter_ && !tls_active()) {
                arm(shared_->options.headerTimeout, FrontClose::HeaderTimeout);
                buffer_.clear();
                return closeAfterDrain();
            }
            ErrorCode ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            return closeNow();
        }
        moveRoom(*shared_, *this, Room::Idle);
        bool pending = buffer_.size() > 0;
        if constexpr (Tls)
            pending = pending || SSL_pending(tls_->native_handle()) > 0;
        if (pending) {
            arm(shared_->options.headerTimeout, FrontClose::HeaderTimeout);
            return readHeader();
        }
        // Idle until the next request's first byte; its header then has
        // the header timeout.
        arm(shared_->options.idleTimeout, FrontClose::IdleTimeout);
        awaitNext();
    }

    // The next request's first byte; its header then has the header timeout.
    void awaitNext() {
        socket_.async_wait(tcp::socket::wait_read, [self = self()](const ErrorCode& e) {
            if (e)
                return self->closeNow();
            self->arm(self->shared_->options.headerTimeout, FrontClose::HeaderTimeout);
            self->readHeader();
        });
    }

    bool tls_active() const {
        if constexpr (Tls)
            return tls_.has_value();
        else
            return false;
    }

    asio::io_context& loop_;
    std::shared_ptr<HttpFront::Shared> shared_;
    std::shared_ptr<const FrontSecurity> security_;  // its TLS context outlives the stream
    tcp::socket socket_;
    std::conditional_t<Tls, std::optional<TlsStream>, char> tls_{};
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    beast::flat_buffer buffer_{HeaderLimit + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool http10_ = false;
    bool drainAfter_ = false;
    std::string out_;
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

template <bool Tls>
void Session<Tls>::failed(const ErrorCode& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor)
        return closeNow();
    if (ec == http::error::header_limit)
        return refuse(431, "The request's header is too large.\n");
    if (ec == http::error::body_limit)
        return refuse(413, "The request's body is too large.\n");
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return refuse(400, "The request is not valid HTTP/1.1.\n");
    closeNow();
}

template <bool Tls>
void Session<Tls>::onRequest(const ErrorCode& ec) {
    if (ec)
        return failed(ec);
    disarm();
    moveRoom(*shared_, *this, Room::Busy);
    const http::request<http::string_body>& req = parser_->get();
    keepAlive_ = req.keep_alive();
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
    // A full queue answers at once: a right password behind a flood of
    // wrong ones would otherwise wait for all of them.
    if (shared_->hashes.fetch_add(1) >= shared_->options.authQueue) {
        --shared_->hashes;
        if (shared_->events.authBusy) {
            ErrorCode ignored;
            shared_->events.authBusy(socket_.remote_endpoint(ignored).address().to_string(ignored));
        }
        HttpResponse a = plain(503, "Too many password checks at once: try again later.\n");
        a.fields.emplace_back("Retry-After", "1");
        return answer(std::move(a));
    }
    asio::post(*shared_->hashing, [self = self(), auth, header = std::move(header)] {
        bool yes = false;
        try {
            yes = auth->allows(header.c_str());
        } catch (...) {
        }
        --self->shared_->hashes;
        asio::post(self->loop(), [self, yes] { self->authorized(yes); });
    });
}

template <bool Tls>
void Session<Tls>::authorized(bool yes) {
    if (yes)
        return dispatch();
    if (shared_->events.unauthorized) {
        ErrorCode ignored;
        shared_->events.unauthorized(socket_.remote_endpoint(ignored).address().to_string(ignored));
    }
    HttpResponse a = plain(401, "Unauthorized: this exporter needs a user and password (basic auth).\n");
    a.fields.emplace_back("WWW-Authenticate", BasicAuthChallenge);
    answer(std::move(a));
}

template <bool Tls>
void Session<Tls>::dispatch() {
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

HttpFront::HttpFront(EventLoops& loops, Handler handler, AcceptTrouble trouble, FrontOptions options,
                     FrontEvents events)
    : loops_(loops), shared_(std::make_shared<Shared>()), trouble_(std::move(trouble)) {
    shared_->handler = std::move(handler);
    options.maxConnections = std::max(1, options.maxConnections);
    options.authQueue = std::max(1, options.authQueue);
    options.maxHandshakes = std::max(1, options.maxHandshakes);
    shared_->options = options;
    shared_->events = std::move(events);
}

HttpFront::~HttpFront() {
    if (shared_->hashing) {
        shared_->hashing->stop();
        shared_->hashing->join();
        // The checks never run hold their sessions, which hold `shared_`.
        shared_->hashing.reset();
    }
    if (reserve_ >= 0)
        ::close(reserve_);
}

void HttpFront::secure(std::shared_ptr<const FrontSecurity> security) {
    const std::lock_guard lock(shared_->mutex);
    if (security && security->auth && security->auth->enabled() && !shared_->hashing)
        shared_->hashing = std::make_unique<asio::thread_pool>(2);
    shared_->security = std::move(security);
}

int HttpFront::connections() const { return shared_->connections.load(); }

int HttpFront::passwordChecks() const { return shared_->hashes.load(); }

int HttpFront::handshakes() const {
    const std::lock_guard lock(shared_->roomMutex);
    return int(shared_->handshaking.size());
}

std::uint64_t HttpFront::closed(FrontClose why) const { return shared_->closes[std::size_t(why)].load(); }

const FrontOptions& HttpFront::options() const { return shared_->options; }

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
    trimTimer_ = std::make_unique<asio::steady_timer>(loops_.at(0));
    if (reserve_ < 0)
        reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const unsigned short bound = acceptor_->local_endpoint().port();
    asio::post(loops_.at(0), [this] {
        accept();
        trim();
    });
    return bound;
}

// After a burst of connections has ended, the heap's free pages go back to
// the system: glibc keeps them otherwise, and a few thousand TLS
// handshakes leave tens of megabytes behind.
void HttpFront::trim() {
    const int now = shared_->connections.load();
    if (peak_ - now >= 256) {
        malloc_trim(0);
        peak_ = now;
    }
    peak_ = std::max(peak_, now);
    trimTimer_->expires_after(std::chrono::seconds(1));
    trimTimer_->async_wait([this](const ErrorCode& e) {
        if (!e)
            trim();
    });
}

void HttpFront::accept() {
    if (!acceptor_ || !acceptor_->is_open())
        return;
    asio::io_context& loop = loops_.next();
    acceptor_->async_accept(loop, [this, on = &loop, shared = shared_](const ErrorCode& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
                return outOfDescriptors(ec);
            if (trouble_)
                trouble_(ec);
            retry_->expires_after(std::chrono::milliseconds(100));
            retry_->async_wait([this](const ErrorCode& e) {
                if (!e)
                    accept();
            });
            return;
        }
        if (reserve_ < 0)
            reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::shared_ptr<const FrontSecurity> security = shared->current();
        std::shared_ptr<SessionBase> session;
        if (security && security->tls)
            session = std::make_shared<Session<true>>(std::move(socket), *on, shared, std::move(security));
        else
            session = std::make_shared<Session<false>>(std::move(socket), *on, shared, std::move(security));
        std::vector<std::shared_ptr<SessionBase>> gone;
        bool admitted = true;
        {
            const std::lock_guard lock(shared->roomMutex);
            while (shared->counted() >= std::size_t(shared->options.maxConnections)) {
                std::shared_ptr<SessionBase> v = victim(*shared);
                if (!v)
                    break;
                gone.push_back(std::move(v));
            }
            admitted = shared->counted() < std::size_t(shared->options.maxConnections);
            if (admitted) {
                session->sequence = ++shared->accepted;
                shared->silent.push_back(session);
                session->slot = std::prev(shared->silent.end());
                session->room = Room::Silent;
            }
        }
        for (std::shared_ptr<SessionBase>& s : gone)
            shedNow(*shared, std::move(s));
        if (admitted) {
            asio::post(*on, [session] { session->start(); });
        } else {
            // Every other connection is answering: this one waits for none.
            shared->count(FrontClose::Room);
        }
        accept();
    });
}

// Linux refuses an accept for want of a descriptor before it looks for a
// connection: whether one waits is asked of the listening socket itself.
// One that waits gets in: the oldest silent connection gives way, and the
// reserve lets this accept through meanwhile (without it, the next try
// follows that close). None waiting: the next accept waits for one.
void HttpFront::outOfDescriptors(const ErrorCode& ec) {
    pollfd listening{acceptor_->native_handle(), POLLIN, 0};
    if (::poll(&listening, 1, 0) <= 0 || !(listening.revents & POLLIN)) {
        acceptor_->async_wait(tcp::acceptor::wait_read, [this](const ErrorCode& e) {
            if (e != asio::error::operation_aborted)
                accept();
        });
        return;
    }
    std::shared_ptr<SessionBase> gone;
    {
        const std::lock_guard lock(shared_->roomMutex);
        gone = victim(*shared_);
    }
    if (gone)
        shedNow(*shared_, std::move(gone));
    if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
        return accept();
    }
    if (!gone && trouble_)
        trouble_(ec);
    retry_->expires_after(std::chrono::milliseconds(gone ? 5 : 100));
    retry_->async_wait([this](const ErrorCode& e) {
        if (!e)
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
        trimTimer_->cancel();
    });
}

}  // namespace talvex::exporter
