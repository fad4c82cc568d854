#include "exporter/HttpFront.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>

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
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpFront::Shared> shared)
        : socket_(std::move(socket)), shared_(std::move(shared)) {
        ++shared_->connections;
    }
    ~Session() { --shared_->connections; }

    void start() {
        ErrorCode ignored;
        // Each answer is one write; nothing waits for an ACK.
        socket_.set_option(tcp::no_delay(true), ignored);
        read();
    }

    // On the session's loop, once per request.
    void answer(HttpResponse a) {
        out_ = format(a, head_, keepAlive_, http10_);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
            self->written(ec);
        });
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(HeaderLimit);
        parser_->body_limit(BodyLimit);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(const ErrorCode& ec);

    void written(const ErrorCode& ec) {
        out_.clear();
        out_.shrink_to_fit();
        if (ec || !keepAlive_) {
            ErrorCode ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            socket_.close(ignored);
            return;
        }
        read();
    }

    tcp::socket socket_;
    std::shared_ptr<HttpFront::Shared> shared_;
    beast::flat_buffer buffer_{HeaderLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool http10_ = false;
    std::string out_;
};

}  // namespace

struct Reply::Target {
    std::shared_ptr<Session> session;
    std::atomic<bool> used{false};
};

void Reply::operator()(HttpResponse answer) const {
    if (!target_ || target_->used.exchange(true))
        return;
    std::shared_ptr<Session> s = target_->session;
    asio::post(s->executor(), [s, a = std::move(answer)]() mutable { s->answer(std::move(a)); });
}

void Session::onRequest(const ErrorCode& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        ErrorCode ignored;
        socket_.close(ignored);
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
        else {
            ErrorCode ignored;
            socket_.close(ignored);
        }
        return;
    }
    const http::request<http::string_body>& req = parser_->get();
    keepAlive_ = req.keep_alive();
    http10_ = req.version() < 11;
    head_ = req.method() == http::verb::head;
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
    auto target = std::make_shared<Reply::Target>();
    target->session = shared_from_this();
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

HttpFront::~HttpFront() = default;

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
    acceptor_->async_accept(loop, [this, shared = shared_](const ErrorCode& ec, tcp::socket socket) {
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
        std::make_shared<Session>(std::move(socket), shared)->start();
        accept();
    });
}

void HttpFront::close() {
    if (!acceptor_)
        return;
    std::promise<void> done;
    asio::post(loops_.at(0), [&] {
        ErrorCode ignored;
        acceptor_->close(ignored);
        retry_->cancel();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace talvex::exporter
