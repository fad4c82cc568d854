/*
 * Serves unit metrics over HTTP: a request enters handle(), a /probe goes on to the TargetPool,
 * and the pool's callback counts the result and sends the reply. The constructor ties the log, the
 * pool and the front to one set of event loops, but nothing listens until start(), which puts the
 * web config in force before it opens the port. A requested reload runs on a detached thread and
 * reaches the server only through the shared Reloads state, whose server pointer start() sets and
 * stop() clears. stop() takes things down in order: reloads, front, pool, timer, loops, then the
 * last log lines.
 */
#include "exporter/ExporterServer.h"

#include "core/HostPort.h"
#include "exporter/ProbeMetrics.h"
#include "exporter/TlsContext.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvex::exporter {

namespace {

constexpr const char* MetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr double MarginSeconds = 0.5;

HttpResponse plain(int status, std::string body) {
    HttpResponse a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Compares ranges by hand, so the result does not depend on the locale. -1 marks a character that
// is no hex digit, which queryValue() turns into nullopt.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first value of `name` in a query string, form-decoded ('+' a blank,
// %XX a byte); nullopt when absent or badly escaped.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The pair is cut off before its name is compared, so that `continue` moves on to the next
        // one. Without a further '&' the rest becomes empty and the loop ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        // The name is compared as sent, not decoded. A pair without '=' is all name, since
        // substr(0, npos) takes the whole of it, and its value is then empty rather than absent.
        if (pair.substr(0, eq) != name)
            continue;
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] == '%') {
                // Both digits must be there: for "%4", i + 2 is 2 and reaches the size, 2, so the
                // escape is cut short. "%3A" passes and gives 3 * 16 + 10 = 58, a colon.
                if (i + 2 >= raw.size())
                    return std::nullopt;
                const int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
                if (hi < 0 || lo < 0)
                    return std::nullopt;
                value += char(hi * 16 + lo);
                i += 2;
            } else {
                value += raw[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

}  // namespace

qint32 probeTimeoutMs(qint32 timeoutMs, const char* header) {
    double limit = timeoutMs / 1000.0;
    if (header) {
        // from_chars, not strtod: the process's locale may want a decimal comma.
        const char* end = header + std::strlen(header);
        double scrape = 0;
        const auto [at, error] = std::from_chars(header, end, scrape);
        // The whole header must be one number: "3s" stops short of the end and is ignored.
        // from_chars also reads "inf" and "nan", which isfinite() turns away.
        if (error == std::errc() && at == end && std::isfinite(scrape) && scrape > 0)
            limit = std::min(limit, scrape - std::min(MarginSeconds, scrape / 2));
    }
    return std::max<qint32>(1, qint32(limit * 1000));
}

unsigned long raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A process may raise its soft limit up to the hard one without privileges. If the call
        // fails, `limit` keeps the old values, so the return is the limit in force either way.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return (unsigned long)limit.rlim_cur;
}

struct ExporterServer::Counters {
    Counters()
        : probes(prometheus::BuildCounter()
                     .Name("talvex28_exporter_probes_total")
                     .Help("Probes answered, by how they ended.")
                     .Register(registry)),
          unkept(prometheus::BuildCounter()
                     .Name("talvex28_exporter_unkept_probes_total")
                     .Help("Probes of targets beyond --max-targets, each on a link of its own.")
                     .Register(registry)
                     .Add({})),
          cached(prometheus::BuildGauge()
                     .Name("talvex28_exporter_cached_targets")
                     .Help("Targets whose link is kept between scrapes.")
                     .Register(registry)
                     .Add({})),
          inFlight(prometheus::BuildGauge()
                       .Name("talvex28_exporter_probes_in_flight")
                       .Help("Probes running or waiting for their unit.")
                       .Register(registry)
                       .Add({})),
          connections(prometheus::BuildGauge()
                          .Name("talvex28_exporter_http_connections")
                          .Help("HTTP connections open.")
                          .Register(registry)
                          .Add({})),
          closes(prometheus::BuildCounter()
                     .Name("talvex28_exporter_http_connections_closed_total")
                     .Help("HTTP connections the exporter closed before their client did: no whole request within "
                           "the header timeout, idle beyond the idle timeout, or to make room for a new one at "
                           "the connection cap.")
                     .Register(registry)) {
        // Every result from the start, so that rate() sees the first one.
        for (ProbeResult r : AllProbeResults)
            byResult[std::size_t(r)] = &probes.Add({{"result", resultName(r)}});
        // Both tables are indexed by the enum's value, so counting later needs no label lookup.
        // Each value must therefore stay below the size of its array.
        for (FrontClose c : AllFrontCloses)
            byClose[std::size_t(c)] = &closes.Add({{"reason", frontCloseName(c)}});
    }

    // Declared first, so that it exists when the initialisers register the families in it. The
    // references and pointers below refer to metrics it owns and are valid only as long as it is.
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& probes;
    prometheus::Counter& unkept;
    prometheus::Gauge& cached;
    prometheus::Gauge& inFlight;
    prometheus::Gauge& connections;
    prometheus::Family<prometheus::Counter>& closes;
    std::array<prometheus::Counter*, AllProbeResults.size()> byResult{};
    std::array<prometheus::Counter*, AllFrontCloses.size()> byClose{};
    std::mutex collecting;  // the unkept and closed counters follow the pool's and the front's counts
};

namespace {

// Works on a copy: timeoutMs replaces whatever lookTimeoutMs the caller left in the pool's
// settings.
TargetPool::Settings poolSettings(const ExporterConfig& c) {
    TargetPool::Settings s = c.pool;
    s.lookTimeoutMs = c.timeoutMs;
    return s;
}

std::string key(const Target& t) { return t.key().toStdString(); }

// A positive maxConnections is kept as given; otherwise one is worked out from the soft open-file
// limit, the targets and the loops. The limit is read when the server is constructed, so
// raiseOpenFileLimit() has an effect here only if it was called before. If the limit cannot be
// read, 1024 files are assumed.
FrontOptions frontOptions(const ExporterConfig& c, std::size_t loops) {
    FrontOptions o = c.front;
    if (o.maxConnections <= 0) {
        rlimit limit{};
        const unsigned long files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? (unsigned long)limit.rlim_cur : 1024ul;
        o.maxConnections = defaultMaxConnections(files, c.pool.maxTargets, loops);
    }
    return o;
}

}  // namespace

// Members are initialised in the order the class declares them: config_ first, since the others
// are built from it, and loops_ before the pool and the front that run on it. Destruction goes the
// other way round. The callbacks capture `this` and use log_, so log_ must outlive both pool_ and
// front_.
ExporterServer::ExporterServer(ExporterConfig config)
    : config_(std::move(config)),
      log_(config_.logLevel, config_.logSink, config_.logClock ? *config_.logClock : systemClock()),
      loops_(config_.threads > 0 ? config_.threads : EventLoops::defaultCount()),
      counters_(std::make_unique<Counters>()),
      pool_(loops_, poolSettings(config_),
            TargetPool::Events{
                .down =
                    [this](const Target& t, ProbeResult r) {
                        log_.note(LogLevel::Info, "down", "unit " + key(t) + " down: " + resultName(r));
                    },
                .back = [this](const Target& t) { log_.note(LogLevel::Info, "back", "unit " + key(t) + " answers"); },
                .larger =
                    [this](int max) {
                        log_.line(LogLevel::Warning,
                                  "more targets than --max-targets " + std::to_string(max) +
                                      ": the others are probed on a link of their own each time");
                    },
                .shortage =
                    [this](const Target& t, const std::string& why) {
                        // Shares the cause "resources" with the failed accept below, so a shortage
                        // that hits links and connections together is summarised as one.
                        log_.note(LogLevel::Warning, "resources", "no link to " + key(t) + ": " + why);
                    },
            }),
      front_(
          loops_, [this](const HttpRequest& r, Reply reply) { handle(r, std::move(reply)); },
          [this](const ErrorCode& ec) {
              log_.note(LogLevel::Warning, "resources", "cannot accept a connection: " + ec.message());
          },
          frontOptions(config_, loops_.size()),
          FrontEvents{
              .unauthorized =
                  [this](const std::string& peer) {
                      log_.note(LogLevel::Info, "unauthorized",
                                "refused a request from " + peer + ": no right user and password (401)", "requests");
                  },
              .authBusy =
                  [this](const std::string& peer) {
                      // front_ is read when the event comes, not while this lambda is made as an
                      // argument to front_'s own constructor.
                      log_.note(LogLevel::Warning, "auth-busy",
                                "answered a request from " + peer + " 503: " +
                                    std::to_string(front_.options().authQueue) + " password checks already waiting",
                                "requests");
                  },
          }),
      reloads_(std::make_shared<Reloads>()) {}

ExporterServer::~ExporterServer() { stop(); }

// Depends on port_, which start() sets, so before that it shows port 0.
QString ExporterServer::address() const {
    return QString::fromStdString(hostPort(config_.listenAddress.toStdString(), port_));
}

namespace {

const char* versionName(TlsVersion v) {
    switch (v) {
    case TlsVersion::Tls10: return "1.0";
    case TlsVersion::Tls11: return "1.1";
    case TlsVersion::Tls12: return "1.2";
    case TlsVersion::Tls13: return "1.3";
    }
    return "?";
}

const char* clientCertificates(ClientAuth a) {
    switch (a) {
    case ClientAuth::NoClientCert: return "";
    case ClientAuth::RequestClientCert: return ", client certificates asked for";
    case ClientAuth::RequireAnyClientCert: return ", client certificates required, not verified";
    case ClientAuth::VerifyClientCertIfGiven: return ", client certificates verified when given";
    case ClientAuth::RequireAndVerifyClientCert: return ", client certificates required and verified";
    }
    return "";
}

}  // namespace

// A null `web` means no web config and reads like one with neither TLS nor users. The text only
// describes the guards; opensToAnyone() decides whether they keep anyone out.
std::string protectionText(const WebConfig* web, const unit::AllowList& allow) {
    std::string text;
    if (web && web->tls) {
        text = std::string("TLS ") + versionName(web->tls->minVersion);
        // A single version is printed alone, as in "TLS 1.3"; a range gets both ends, as in "TLS
        // 1.2-1.3".
        if (web->tls->maxVersion != web->tls->minVersion)
            text += std::string("-") + versionName(web->tls->maxVersion);
        text += clientCertificates(web->tls->clientAuth);
    } else {
        text = "TLS off";
    }
    if (web && !web->users.empty())
        text += ", basic auth (" + std::to_string(web->users.size()) + (web->users.size() == 1 ? " user)" : " users)");
    else
        text += ", basic auth off";
    std::string rules;
    for (const QString& rule : allow.texts())
        rules += (rules.empty() ? "" : " ") + rule.toStdString();
    text += rules.empty() ? std::string(", any target") : ", allow " + rules;
    return text;
}

bool isLoopbackAddress(const QString& address) {
    ErrorCode ec;
    const asio::ip::address a = asio::ip::make_address(address.toStdString(), ec);
    // Only literal addresses parse. A host name such as "localhost" counts as not loopback, so
    // start() would rather warn once too often than stay silent.
    if (ec)
        return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

bool opensToAnyone(const WebConfig* web, const unit::AllowList& allow) {
    if (!allow.empty())
        return false;
    if (web && !web->users.empty())
        return false;
    // TLS alone keeps no client out, and neither do the other certificate modes:
    // RequireAnyClientCert does not verify what it gets, and VerifyClientCertIfGiven lets a client
    // come without one.
    return !(web && web->tls && web->tls->clientAuth == ClientAuth::RequireAndVerifyClientCert);
}

struct ExporterServer::Loaded {
    WebConfig web;
    std::shared_ptr<ssl::context> tls;
};

// Held by shared_ptr from both the server and the reload thread, so a thread still reading after
// the server is gone finds a live mutex. `mutex` guards all the other fields, and the thread also
// holds it while it applies a config.
struct ExporterServer::Reloads {
    std::mutex mutex;
    std::condition_variable ended;
    ExporterServer* server = nullptr;  // nullptr once stopped: a reload then applies nothing
    bool running = false;              // a reload thread is alive
    bool again = false;                // asked for while it read
};

ExporterServer::Loaded ExporterServer::load(const std::string& path) {
    Loaded loaded{loadWebConfig(path), nullptr};
    if (loaded.web.tls)
        loaded.tls = makeTlsContext(*loaded.web.tls, path);
    return loaded;
}

void ExporterServer::apply(Loaded loaded) {
    auto security = std::make_shared<FrontSecurity>();
    security->tls = std::move(loaded.tls);
    // reloadWebConfig() runs on its caller's thread and may meet a requested reload here. The lock
    // covers auth_ and the call to secure() together, so the two cannot interleave and leave auth_
    // different from what the front uses.
    const std::lock_guard lock(applying_);
    if (!loaded.web.users.empty()) {
        security->auth = std::make_shared<BasicAuth>(loaded.web.users, config_.hasher);
        if (auth_)
            security->auth->keepRememberedFrom(*auth_);
        if (const std::string warning = bcryptCostWarning(loaded.web.users); !warning.empty())
            log_.note(LogLevel::Warning, "bcrypt-costs", "web config " + config_.webConfigFile + ": " + warning);
    }
    // Without users this sets auth_ to null, so a later config that has users again starts with no
    // remembered logins.
    auth_ = security->auth;
    // Handed over only once it is complete, so the front never gets new TLS with old users or the
    // reverse.
    front_.secure(std::move(security));
}

bool ExporterServer::finishReload(std::optional<Loaded> loaded, const std::string& error) {
    if (!loaded) {
        log_.note(LogLevel::Error, "reload-failed", error + "; the web config in force stays");
        return false;
    }
    // Made before apply(), because the move leaves `loaded` without its contents.
    const std::string guards = protectionText(&loaded->web, config_.allow);
    apply(std::move(*loaded));
    log_.note(LogLevel::Info, "reloaded", "web config " + config_.webConfigFile + " reloaded: " + guards);
    return true;
}

bool ExporterServer::reloadWebConfig() {
    if (config_.webConfigFile.empty())
        return true;
    // Success and failure both end in finishReload(), as they do on the reload thread, so the two
    // ways of reloading log alike. Nothing is applied when load() throws.
    try {
        return finishReload(load(config_.webConfigFile), {});
    } catch (const std::exception& e) {
        return finishReload(std::nullopt, e.what());
    }
}

void ExporterServer::requestReload() {
    if (config_.webConfigFile.empty())
        return;
    const std::lock_guard lock(reloads_->mutex);
    // Null before start() and after stop(); a request then is dropped without a log line.
    if (!reloads_->server)
        return;
    // A flag, not a count: three requests during one read cause one more reload. That one reads
    // the file after all three were made, so it sees what they announced.
    if (reloads_->running) {
        reloads_->again = true;
        return;
    }
    try {
        // Detached: stop() must not wait for a file that never answers; the
        // thread holds only `reloads_`, never the server itself.
        std::thread(&ExporterServer::reloadThread, reloads_, config_.webConfigFile).detach();
        // The new thread cannot clear the flag before it is set here, since it needs the mutex
        // this function holds. If the thread cannot be made, the flag stays false and the next
        // request tries again.
        reloads_->running = true;
    } catch (const std::exception& e) {
        log_.line(LogLevel::Error, std::string("cannot reload the web config: no thread: ") + e.what());
    }
}

void ExporterServer::reloadThread(std::shared_ptr<Reloads> reloads, std::string path) {
    for (;;) {
        std::optional<Loaded> loaded;
        std::string error;
        try {
            loaded = load(path);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Taken after the read, so that requestReload() and stop() do not wait for the file. It
        // stays held through finishReload(), which keeps stop() from going on to close the server
        // while the config is being applied.
        const std::lock_guard lock(reloads->mutex);
        if (reloads->server) {
            try {
                reloads->server->finishReload(std::move(loaded), error);
            } catch (const std::exception& e) {
                reloads->server->log_.line(LogLevel::Error, std::string("web config reload failed: ") + e.what());
            }
        }
        // Checked under the mutex that requestReload() sets `again` under, so no request is lost:
        // it is either seen here, or it finds `running` false and starts a new thread.
        if (!reloads->server || !reloads->again) {
            reloads->running = false;
            reloads->ended.notify_all();
            return;
        }
        reloads->again = false;
    }
}

bool ExporterServer::reloading() const {
    const std::lock_guard lock(reloads_->mutex);
    return reloads_->running;
}

void ExporterServer::start() {
    if (started_)
        return;
    std::optional<WebConfig> web;
    if (!config_.webConfigFile.empty()) {
        try {
            Loaded loaded = load(config_.webConfigFile);
            // Copied, because the start line and the warning below still need the config after
            // apply() has taken `loaded`.
            web = loaded.web;
            apply(std::move(loaded));
        } catch (...) {
            // Stopped, so that the pool closes without waiting on them.
            loops_.stop();
            throw;
        }
    }
    try {
        loops_.start();
        port_ = front_.listen(config_.listenAddress.toStdString(), config_.port);
    } catch (const std::exception& e) {
        // started_ is still false, so the destructor's stop() will return at once; the loops have
        // to be stopped here.
        loops_.stop();
        const quint16 wanted = config_.port;
        // address() prints port_, which a failed listen() leaves unset; this makes the error name
        // the port that was asked for.
        port_ = wanted;
        throw std::runtime_error("cannot listen on " + address().toStdString() + ": " + e.what());
    }
    started_ = true;
    {
        // Set only now that the server listens: from here on requestReload() has an effect.
        const std::lock_guard lock(reloads_->mutex);
        reloads_->server = this;
    }
    logTimer_ = std::make_unique<asio::steady_timer>(loops_.at(0));
    // Posted rather than called, so that the timer is armed on the loop it belongs to and not on
    // the caller's thread.
    asio::post(loops_.at(0), [this] { flushLog(); });
    const WebConfig* guards = web ? &*web : nullptr;
    log_.line(LogLevel::Info, "listening on " + address().toStdString() + ", " +
                                  protectionText(guards, config_.allow) + ", " + std::to_string(loops_.size()) +
                                  " threads, --max-targets " + std::to_string(config_.pool.maxTargets) +
                                  ", --web.max-connections " + std::to_string(front_.options().maxConnections));
    if (!isLoopbackAddress(config_.listenAddress) && opensToAnyone(guards, config_.allow))
        log_.line(LogLevel::Warning,
                  "listening on " + address().toStdString() +
                      " with neither --allow nor basic auth or verified client certificates (--web.config.file): "
                      "whoever reaches it can make it connect to any host and port");
}

// Arms itself again each time, a second ahead whatever flushDue() returns, so a summary that falls
// due is written about a second later at most. Cancelling the timer hands the handler an error,
// which ends the chain.
void ExporterServer::flushLog() {
    log_.flushDue();
    logTimer_->expires_after(std::chrono::seconds(1));
    logTimer_->async_wait([this](const ErrorCode& ec) {
        if (!ec)
            flushLog();
    });
}

void ExporterServer::stop() {
    if (!started_)
        return;
    started_ = false;
    {
        // Waits for a reload that is applying, never for one that reads.
        std::unique_lock lock(reloads_->mutex);
        // Clearing the pointer makes a thread that is still reading apply nothing and leave its
        // loop. The wait below releases the mutex, which the thread needs to report its end; when
        // the half second runs out, stop() goes on, and reloading() stays true until the thread is
        // done.
        reloads_->server = nullptr;
        reloads_->again = false;
        reloads_->ended.wait_for(lock, std::chrono::milliseconds(500), [this] { return !reloads_->running; });
    }
    // The front goes first, so that requests stop coming before the pool that serves them closes.
    front_.close();
    pool_.close();
    // The timer is used on loop 0, so its cancel runs there too. This has to come before
    // loops_.stop(), while that loop still runs.
    loops_.runOn(loops_.at(0), [this] { logTimer_->cancel(); });
    loops_.stop();
    // Last, so that summaries of events noted during the closing are written as well.
    log_.flushAll();
}

std::string ExporterServer::ownMetricsText() {
    // Two scrapes at once would otherwise read the same old counter value and both add the
    // difference.
    std::lock_guard lock(counters_->collecting);
    counters_->cached.Set(pool_.cachedTargets());
    counters_->inFlight.Set(pool_.inFlight());
    counters_->connections.Set(front_.connections());
    const double unkept = double(pool_.unkeptProbes());
    // The pool keeps a running total, but a Prometheus counter can only be incremented, so the
    // difference is added: with 7 in the pool and 5 in the counter, 2. No change adds nothing.
    if (unkept > counters_->unkept.Value())
        counters_->unkept.Increment(unkept - counters_->unkept.Value());
    for (FrontClose c : AllFrontCloses) {
        prometheus::Counter& counter = *counters_->byClose[std::size_t(c)];
        const double closed = double(front_.closed(c));
        if (closed > counter.Value())
            counter.Increment(closed - counter.Value());
    }
    std::ostringstream out;
    // Keeps a global locale from putting decimal commas or digit grouping into the numbers, which
    // Prometheus could not parse.
    out.imbue(std::locale::classic());
    prometheus::TextSerializer().Serialize(out, counters_->registry.Collect());
    return out.str();
}

void ExporterServer::handle(const HttpRequest& request, Reply reply) {
    if (request.path == "/probe")
        return probe(request, std::move(reply));
    if (request.path == "/metrics") {
        HttpResponse a;
        a.contentType = MetricsType;
        a.body = ownMetricsText();
        return reply(std::move(a));
    }
    if (request.path == "/") {
        // The links are relative, so they also work when a proxy serves the exporter under a path
        // of its own.
        static const std::string page =
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>TALVEX28 exporter</title></head><body>\n"
            "<h1>TALVEX28 exporter</h1>\n"
            "<p>Reads TALVEX28 remote I/O units for Prometheus.</p>\n<ul>\n"
            "<li><a href=\"metrics\">/metrics</a>: the exporter's own metrics</li>\n"
            "<li><a href=\"probe?target=127.0.0.1:20000\">/probe?target=HOST:PORT</a>: one unit's metrics</li>\n"
            "</ul>\n</body></html>\n";
        HttpResponse a;
        a.contentType = "text/html; charset=utf-8";
        a.body = page;
        return reply(std::move(a));
    }
    reply(plain(404, "Only /probe, /metrics and / are served here.\n"));
}

// Checks the target's form first (400), then the allow list (403), and only then goes to the pool,
// so a refused target never gets a link. The answer is sent from the pool's callback, after this
// method may have returned.
void ExporterServer::probe(const HttpRequest& request, Reply reply) {
    const std::optional<std::string> value = queryValue(request.query, "target");
    const std::optional<Target> target =
        value && !value->empty() && value->find('\0') == std::string::npos
            ? unit::parseTarget(QString::fromUtf8(value->data(), qsizetype(value->size())))
            : std::nullopt;
    if (!target) {
        log_.note(LogLevel::Info, "bad-target", "refused a probe: no target HOST:PORT");
        return reply(plain(400, "The target must be HOST:PORT, for example /probe?target=127.0.0.1:20000.\n"));
    }
    if (!config_.allow.allows(*target)) {
        log_.note(LogLevel::Info, "not-allowed", "refused a probe of " + key(*target) + ": not allowed");
        return reply(plain(403, "This exporter may not probe " + key(*target) + ".\n"));
    }
    constexpr std::string_view Scrape = "X-Prometheus-Scrape-Timeout-Seconds";
    const bool hasHeader = request.header && request.header->find(boost::beast::string_view(Scrape.data(), Scrape.size())) !=
                                                 request.header->end();
    // A string of its own, since probeTimeoutMs() takes the text up to a terminating NUL. An
    // absent header is passed as nullptr.
    const std::string scrape(request.field(Scrape));
    const qint32 ms = probeTimeoutMs(config_.timeoutMs, hasHeader ? scrape.c_str() : nullptr);
    const auto deadline = TargetPool::Clock::now() + std::chrono::milliseconds(ms);
    // Takes the target's text as `k` by value, because `target` is gone once this method returns.
    pool_.probe(*target, deadline, [this, reply, k = key(*target)](ProbeOutcome o, std::exception_ptr failure) {
        // A failure of the exporter has no ProbeResult, so it is logged and answered 500 but not
        // counted in byResult. Rethrowing is how the message is got out of the exception_ptr.
        if (failure) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log_.line(LogLevel::Error, "probe of " + k + " failed: " + what);
            return reply(plain(500, "The exporter failed: " + what + "\n"));
        }
        counters_->byResult[std::size_t(o.result)]->Increment();
        // Asked before the call, although line() checks the level too, so that the text is not
        // built for each probe when debug is off.
        if (log_.enabled(LogLevel::Debug))
            log_.line(LogLevel::Debug, "probe of " + k + ": " + resultName(o.result) + " in " +
                                           std::to_string(o.durationSeconds) + " s");
        HttpResponse a;
        a.contentType = MetricsType;
        // Each target's text is made by a cache of its own, kept with it.
        std::shared_ptr<void>& kept = *o.kept;
        if (!kept)
            kept = std::make_shared<ProbeTextCache>();
        a.body = static_cast<ProbeTextCache*>(kept.get())->text(o);
        reply(std::move(a));
    });
}

}  // namespace talvex::exporter
