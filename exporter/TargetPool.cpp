#include "exporter/TargetPool.h"

#include "modbus/Answer.h"
#include "modbus/RegisterMap.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace talvex::exporter {

namespace rm = talvex::regmap;

namespace {

constexpr int LookupThreads = 2;

const ModbusRequest& infoRequest() {
    static const ModbusRequest r = ModbusRequest::readInputRegisters(rm::UnitId, rm::InfoFirst, rm::InfoCount);
    return r;
}
const ModbusRequest& imageRequest() {
    static const ModbusRequest r = ModbusRequest::readInputRegisters(rm::UnitId, rm::ImageFirst, rm::ImageCount);
    return r;
}

// A failure of the exporter's own means, not the unit's.
bool isShortage(const ErrorCode& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::address_not_available;
}

tcp::endpoint toAsio(const Endpoint& e) {
    tcp::endpoint ep;
    const std::size_t n = std::min<std::size_t>(e.length, ep.capacity());
    std::memcpy(ep.data(), &e.address, n);
    ep.resize(n);
    return ep;
}

std::chrono::milliseconds defaultPause(qint32 timeoutMs) {
    return std::chrono::milliseconds(std::clamp<qint64>(timeoutMs, 1000, 5000));
}

}  // namespace

// Name lookups on a few threads of their own, which never join: a resolver
// may hang, and the probe's deadline answers for it. Results go back to the
// target's loop unless the pool closed meanwhile.
struct TargetPool::Lookups : std::enable_shared_from_this<Lookups> {
    struct Job {
        std::string host;
        std::uint16_t port;
        std::shared_ptr<const Resolver> resolver;
        asio::io_context* loop;
        std::function<void(std::vector<tcp::endpoint>)> found;
    };

    void start() {
        for (int i = 0; i < LookupThreads; ++i)
            std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

    void add(Job job) {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        jobs.push_back(std::move(job));
        wake.notify_one();
    }

    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        jobs.clear();
        wake.notify_all();
    }

    void work() {
        for (;;) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopped || !jobs.empty(); });
            if (stopped)
                return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::vector<tcp::endpoint> found;
            try {
                for (const Endpoint& e : (*job.resolver)(job.host, job.port))
                    found.push_back(toAsio(e));
            } catch (const std::exception&) {  // finds nothing
                found.clear();
            }
            lock.lock();
            if (stopped)
                return;
            asio::post(*job.loop, [f = std::move(job.found), found = std::move(found)]() mutable { f(std::move(found)); });
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopped = false;
};

struct TargetPool::Shard {
    Shard(TargetPool& p, asio::io_context& l) : pool(p), loop(l), sweeper(l) {}

    // `asked`: when the probe came to the pool, which its duration counts from.
    void probe(const Target& target, Clock::time_point asked, Clock::time_point deadline, Done done);
    void sweep();
    void erase(const std::shared_ptr<Entry>& entry);
    void forget(const std::string& key);  // the target's home, if here
    void closeAll();

    TargetPool& pool;
    asio::io_context& loop;
    asio::steady_timer sweeper;
    bool sweeping = false;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

namespace {

struct Job {
    Job(asio::io_context& loop, std::chrono::steady_clock::time_point s, std::chrono::steady_clock::time_point d,
        TargetPool::Done f)
        : start(s), deadline(d), done(std::move(f)), timer(loop) {}
    std::chrono::steady_clock::time_point start, deadline;
    TargetPool::Done done;  // empty: a look for a unit in an outage
    asio::steady_timer timer;
    bool finished = false;
};

}  // namespace

struct TargetPool::Entry : std::enable_shared_from_this<Entry> {
    Entry(Shard& s, const Target& t, bool k)
        : shard(s), target(t), key(t.key().toStdString()), kept(k),
          resolver(std::make_shared<const Resolver>(s.pool.settings_.resolver)),
          socket(s.loop), lookTimer(s.loop) {}

    void add(const std::shared_ptr<Job>& job);
    void run(const std::shared_ptr<Job>& job);
    void open();
    void connect(std::vector<tcp::endpoint> endpoints);
    void exchange(const ModbusRequest& request, void (Entry::*onValues)(const std::vector<std::uint16_t>&));
    void readMore(const ModbusRequest& request, void (Entry::*onValues)(const std::vector<std::uint16_t>&));
    void lost(const ErrorCode& ec);
    void tookInfo(const std::vector<std::uint16_t>& regs);
    void tookImage(const std::vector<std::uint16_t>& regs);
    void expire(const std::shared_ptr<Job>& job);
    void fail(ProbeResult result);
    void finish(std::shared_ptr<Job> job, ProbeOutcome outcome);  // by value: it may be `running`, which it resets
    void next();
    void enterOutage(Clock::duration lost);
    void scheduleLook();
    void closeLink();
    bool idle() const { return !running && waiting.empty(); }

    Shard& shard;
    const Target target;
    const std::string key;
    const bool kept;
    std::shared_ptr<const Resolver> resolver;  // the target's own copy, which a lookup thread may outlive

    tcp::socket socket;
    bool carried = false;  // an answer came over this link
    std::optional<std::array<QString, 6>> info;
    std::uint16_t tid = 0;
    std::vector<std::uint8_t> out, in;
    std::array<std::uint8_t, 512> chunk{};
    ProbeTextCache text;

    std::shared_ptr<Job> running;
    std::deque<std::shared_ptr<Job>> waiting;
    Clock::time_point lastUse{};
    bool outage = false;
    qint32 lookMs = 0;  // how long each look may take
    asio::steady_timer lookTimer;
    std::optional<bool> wasUp;
    bool dead = false;
};

void TargetPool::Entry::add(const std::shared_ptr<Job>& job) {
    lastUse = job->start;
    job->timer.expires_at(job->deadline);
    job->timer.async_wait([self = shared_from_this(), job](const ErrorCode& ec) {
        if (!ec)
            self->expire(job);
    });
    if (outage && job->done) {
        ProbeOutcome o;
        o.result = ProbeResult::Retrying;
        finish(job, std::move(o));
        if (!kept && idle())
            shard.erase(shared_from_this());
        return;
    }
    if (running)
        waiting.push_back(job);
    else
        run(job);
}

void TargetPool::Entry::run(const std::shared_ptr<Job>& job) {
    running = job;
    if (socket.is_open())
        exchange(imageRequest(), &Entry::tookImage);
    else
        open();
}

void TargetPool::Entry::open() {
    if (target.numeric) {
        ErrorCode ec;
        const asio::ip::address address = asio::ip::make_address(target.host.toStdString(), ec);
        if (ec)
            return fail(ProbeResult::Lookup);
        connect({tcp::endpoint(address, target.port)});
        return;
    }
    std::weak_ptr<Job> job = running;
    shard.pool.lookups_->add({target.host.toStdString(), target.port, resolver, &shard.loop,
                              // Weak: a lookup thread must never be the one that destroys an entry.
                              [entry = weak_from_this(), job](std::vector<tcp::endpoint> found) {
                                  const std::shared_ptr<Entry> self = entry.lock();
                                  const std::shared_ptr<Job> j = job.lock();
                                  if (!self || !j || j != self->running || j->finished || self->dead)
                                      return;
                                  if (found.empty())
                                      return self->fail(ProbeResult::Lookup);
                                  self->connect(std::move(found));
                              }});
}

void TargetPool::Entry::connect(std::vector<tcp::endpoint> endpoints) {
    // The addresses in turn; the socket opened here, so that a shortage of
    // descriptors is told apart from the unit's refusal.
    const auto shortage = [this](const ErrorCode& ec) {
        closeLink();
        if (shard.pool.events_.shortage)
            shard.pool.events_.shortage(target, ec.message());
        fail(ProbeResult::Resources);
    };
    if (endpoints.empty())
        return fail(ProbeResult::Refused);
    const tcp::endpoint to = endpoints.front();
    endpoints.erase(endpoints.begin());
    ErrorCode ec;
    socket.open(to.protocol(), ec);
    if (ec)
        return isShortage(ec) ? shortage(ec) : fail(ProbeResult::Refused);
    std::weak_ptr<Job> job = running;
    socket.async_connect(to, [self = shared_from_this(), job, rest = std::move(endpoints), shortage](
                                 const ErrorCode& e) mutable {
        const std::shared_ptr<Job> j = job.lock();
        if (!j || j != self->running || j->finished || self->dead)
            return;
        if (e) {
            if (isShortage(e))
                return shortage(e);
            self->closeLink();
            if (!rest.empty())
                return self->connect(std::move(rest));
            return self->fail(ProbeResult::Refused);
        }
        ErrorCode ignored;
        self->socket.set_option(tcp::no_delay(true), ignored);
        self->carried = false;
        self->info.reset();
        self->exchange(infoRequest(), &Entry::tookInfo);
    });
}

void TargetPool::Entry::exchange(const ModbusRequest& request,
                                 void (Entry::*onValues)(const std::vector<std::uint16_t>&)) {
    out = requestFrame(request, ++tid);
    in.clear();
    std::weak_ptr<Job> job = running;
    asio::async_write(socket, asio::buffer(out),
                      [self = shared_from_this(), job, &request, onValues](const ErrorCode& ec, std::size_t) {
                          const std::shared_ptr<Job> j = job.lock();
                          if (!j || j != self->running || j->finished || self->dead)
                              return;
                          if (ec)
                              return self->lost(ec);
                          self->readMore(request, onValues);
                      });
}

void TargetPool::Entry::readMore(const ModbusRequest& request,
                                 void (Entry::*onValues)(const std::vector<std::uint16_t>&)) {
    std::weak_ptr<Job> job = running;
    socket.async_read_some(
        asio::buffer(chunk), [self = shared_from_this(), job, &request, onValues](const ErrorCode& ec, std::size_t n) {
            const std::shared_ptr<Job> j = job.lock();
            if (!j || j != self->running || j->finished || self->dead)
                return;
            if (ec)
                return self->lost(ec);
            self->in.insert(self->in.end(), self->chunk.begin(), self->chunk.begin() + std::ptrdiff_t(n));
            const std::size_t size = answerSize(request, self->in);
            if (size == 0 || self->in.size() < size)
                return self->readMore(request, onValues);
            // More than the answer: nothing the request asked for.
            const ModbusAnswer answer = self->in.size() == size ? checkAnswer(request, self->tid, self->in)
                                                                 : ModbusAnswer{};
            switch (answer.kind) {
            case ModbusAnswer::Kind::Values:
                self->carried = true;
                return (self.get()->*onValues)(answer.registers);
            case ModbusAnswer::Kind::Exception:
                self->carried = true;
                return self->fail(answer.exceptionCode == rm::ExceptionBusy ? ProbeResult::Busy
                                                                            : ProbeResult::Exception);
            case ModbusAnswer::Kind::Malformed:
                self->closeLink();
                return self->fail(ProbeResult::BadAnswer);
            }
        });
}

void TargetPool::Entry::lost(const ErrorCode& ec) {
    // A kept link the unit closed while it was idle: once more on a new one.
    const bool renew = carried && in.empty() && (ec == asio::error::eof || ec == asio::error::connection_reset ||
                                                 ec == asio::error::broken_pipe);
    closeLink();
    if (renew)
        return open();
    fail(isShortage(ec) ? ProbeResult::Resources : ProbeResult::Refused);
}

void TargetPool::Entry::tookInfo(const std::vector<std::uint16_t>& regs) {
    std::array<QString, 6> texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = QString::fromStdString(rm::getText(regs.data() + rm::InfoTextRegisters * i));
    info = std::move(texts);
    exchange(imageRequest(), &Entry::tookImage);
}

void TargetPool::Entry::tookImage(const std::vector<std::uint16_t>& regs) {
    ProbeOutcome o;
    const std::uint16_t status = regs[rm::Status];
    o.read = true;
    o.reading.analogReady = (status & rm::StatusAnalogValid) && !(status & rm::StatusCalibrating);
    o.calibrating = status & rm::StatusCalibrating;
    for (std::size_t i = 0; i < o.reading.analog.size(); ++i)
        o.reading.analog[i] = rm::getInt32(regs.data() + rm::AnalogFirst + 2 * i);
    for (std::size_t i = 0; i < 4; ++i) {
        o.reading.contacts[i] = regs[rm::ContactInputs] & (1u << i);
        o.reading.relays[i] = regs[rm::RelayOutputs] & (1u << i);
    }
    if (info) {
        o.info = *info;
        o.reading.model = o.info[0];
        o.reading.firmware = o.info[1];
        o.reading.name = o.info[5];
    }
    o.result = o.reading.analogReady ? ProbeResult::Ok : ProbeResult::Busy;
    finish(running, std::move(o));
    next();
}

void TargetPool::Entry::fail(ProbeResult result) {
    ProbeOutcome o;
    o.result = result;
    finish(running, std::move(o));
    next();
}

void TargetPool::Entry::expire(const std::shared_ptr<Job>& job) {
    if (job->finished || dead)
        return;
    ProbeOutcome o;
    o.result = ProbeResult::Timeout;
    if (job != running) {
        // Still waiting for its turn: the link is not its to close.
        waiting.erase(std::find(waiting.begin(), waiting.end(), job));
        finish(job, std::move(o));
        if (!kept && idle())
            shard.erase(shared_from_this());
        return;
    }
    closeLink();
    const bool probe = bool(job->done);
    finish(job, std::move(o));
    running.reset();
    if (probe && kept && !outage)
        enterOutage(job->deadline - job->start);
    next();
}

void TargetPool::Entry::finish(std::shared_ptr<Job> job, ProbeOutcome o) {
    job->finished = true;
    job->timer.cancel();
    if (job == running)
        running.reset();
    o.durationSeconds = std::chrono::duration<double>(Clock::now() - job->start).count();
    TargetPool& pool = shard.pool;
    if (!job->done) {
        // A look in an outage: the unit answered, or look again later.
        if (o.read) {
            outage = false;
            wasUp = true;
            if (pool.events_.back)
                pool.events_.back(target);
        } else if (!dead) {
            scheduleLook();
        }
        return;
    }
    if (kept && o.result != ProbeResult::Retrying) {
        if (o.read && wasUp == false && pool.events_.back)
            pool.events_.back(target);
        else if (!o.read && wasUp != false && pool.events_.down)
            pool.events_.down(target, o.result);
        wasUp = o.read;
    }
    o.text = text.text(o);
    --pool.inFlight_;
    TargetPool::Done done = std::move(job->done);
    done(std::move(o), nullptr);
}

void TargetPool::Entry::next() {
    if (dead)
        return;
    if (outage) {
        // The unit is being looked for: the waiting probes fail at once.
        while (!waiting.empty()) {
            const std::shared_ptr<Job> job = waiting.front();
            waiting.pop_front();
            ProbeOutcome o;
            o.result = ProbeResult::Retrying;
            finish(job, std::move(o));
        }
    }
    if (!waiting.empty() && !running) {
        const std::shared_ptr<Job> job = waiting.front();
        waiting.pop_front();
        return run(job);
    }
    if (!kept && idle()) {
        closeLink();
        shard.erase(shared_from_this());
    }
}

void TargetPool::Entry::enterOutage(Clock::duration lost) {
    outage = true;
    // Each look may take as long as the probe that lost the unit had.
    lookMs = qint32(std::clamp<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(lost).count(), 1,
                                       shard.pool.settings_.lookTimeoutMs));
    scheduleLook();
}

void TargetPool::Entry::scheduleLook() {
    const Settings& s = shard.pool.settings_;
    const auto pause = s.pause ? s.pause(lookMs) : defaultPause(lookMs);
    lookTimer.expires_after(pause);
    lookTimer.async_wait([self = shared_from_this()](const ErrorCode& ec) {
        if (ec || self->dead || !self->outage)
            return;
        if (self->running) {  // cannot be: probes in an outage never run
            self->scheduleLook();
            return;
        }
        const auto now = Clock::now();
        auto job = std::make_shared<Job>(self->shard.loop, now, now + std::chrono::milliseconds(self->lookMs),
                                         TargetPool::Done{});
        job->timer.expires_at(job->deadline);
        job->timer.async_wait([self, job](const ErrorCode& e) {
            if (!e)
                self->expire(job);
        });
        self->run(job);
    });
}

void TargetPool::Entry::closeLink() {
    ErrorCode ignored;
    socket.close(ignored);
    carried = false;
    info.reset();
    in.clear();
}

void TargetPool::Shard::probe(const Target& target, Clock::time_point asked, Clock::time_point deadline,
                              Done done) {
    const auto now = asked;
    const std::string key = target.key().toStdString();
    auto it = entries.find(key);
    if (it == entries.end()) {
        TargetPool& p = pool;
        {
            // One entry per target: a probe sent here while the target's
            // entry lived elsewhere follows it.
            std::lock_guard lock(p.homesMutex_);
            const auto [home, added] = p.homes_.emplace(key, this);
            if (!added && home->second != this) {
                Shard* there = home->second;
                asio::post(there->loop, [there, target, asked, deadline, done = std::move(done)]() mutable {
                    try {
                        there->probe(target, asked, deadline, done);
                    } catch (...) {
                        --there->pool.inFlight_;
                        done(ProbeOutcome{}, std::current_exception());
                    }
                });
                return;
            }
        }
        bool kept = p.kept_.fetch_add(1) < p.settings_.maxTargets;
        if (!kept) {
            --p.kept_;
            if (!p.toldLarger_.exchange(true) && p.events_.larger)
                p.events_.larger(p.settings_.maxTargets);
        }
        std::shared_ptr<Entry> entry;
        try {
            entry = std::make_shared<Entry>(*this, target, kept);
            entry->lastUse = now;
            it = entries.emplace(key, entry).first;
        } catch (...) {
            if (kept)
                --p.kept_;
            throw;
        }
    }
    const std::shared_ptr<Entry> entry = it->second;
    if (!sweeping) {
        sweeping = true;
        asio::post(loop, [this] { sweep(); });
    }
    if (!entry->kept)
        ++pool.unkept_;
    entry->add(std::make_shared<Job>(loop, now, deadline, std::move(done)));
}

void TargetPool::Shard::forget(const std::string& key) {
    std::lock_guard lock(pool.homesMutex_);
    const auto home = pool.homes_.find(key);
    if (home != pool.homes_.end() && home->second == this)
        pool.homes_.erase(home);
}

void TargetPool::Shard::erase(const std::shared_ptr<Entry>& entry) {
    forget(entry->key);
    entry->dead = true;
    entry->closeLink();
    entry->lookTimer.cancel();
    if (entry->kept)
        --pool.kept_;
    entries.erase(entry->key);
}

void TargetPool::Shard::sweep() {
    const auto now = Clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
        const std::shared_ptr<Entry> e = it->second;
        ++it;
        // A unit looked for in an outage goes too once nobody asks for it.
        const bool probing = (e->running && e->running->done) || !e->waiting.empty();
        if (!probing && now - e->lastUse >= pool.settings_.idleAfter) {
            if (e->running) {
                e->running->finished = true;
                e->running->timer.cancel();
                e->running.reset();
            }
            erase(e);
        }
    }
    const auto every = std::clamp<Clock::duration>(pool.settings_.idleAfter / 4, std::chrono::milliseconds(10),
                                                   std::chrono::seconds(1));
    sweeper.expires_after(every);
    sweeper.async_wait([this](const ErrorCode& ec) {
        if (!ec)
            sweep();
    });
}

void TargetPool::Shard::closeAll() {
    sweeper.cancel();
    sweeping = false;
    for (auto& [key, e] : entries) {
        forget(key);
        e->dead = true;
        e->closeLink();
        e->lookTimer.cancel();
        for (auto& j : e->waiting)
            j->timer.cancel();
        if (e->running)
            e->running->timer.cancel();
        if (e->kept)
            --pool.kept_;
    }
    entries.clear();
}

TargetPool::TargetPool(EventLoops& loops, Settings settings, Events events)
    : loops_(loops), settings_(std::move(settings)), events_(std::move(events)),
      lookups_(std::make_shared<Lookups>()) {
    for (std::size_t i = 0; i < loops_.size(); ++i)
        shards_.push_back(std::make_unique<Shard>(*this, loops_.at(i)));
    lookups_->start();
}

TargetPool::~TargetPool() { close(); }

void TargetPool::probe(const Target& target, Clock::time_point deadline, Done done, asio::io_context* near) {
    const std::string key = target.key().toStdString();
    Shard* shard = nullptr;
    {
        std::lock_guard lock(homesMutex_);
        if (const auto home = homes_.find(key); home != homes_.end())
            shard = home->second;
    }
    for (std::size_t i = 0; !shard && near && i < shards_.size(); ++i)
        if (&shards_[i]->loop == near)
            shard = shards_[i].get();
    if (!shard)
        shard = shards_[std::hash<std::string>{}(key) % shards_.size()].get();
    ++inFlight_;
    auto run = [this, shard, target, asked = Clock::now(), deadline, done = std::move(done)]() mutable {
        try {
            shard->probe(target, asked, deadline, done);
        } catch (...) {
            --inFlight_;
            done(ProbeOutcome{}, std::current_exception());
        }
    };
    if (shard->loop.get_executor().running_in_this_thread())
        run();
    else
        asio::post(shard->loop, std::move(run));
}

void TargetPool::close() {
    if (closed_)
        return;
    closed_ = true;
    lookups_->stop();
    for (auto& shard : shards_)
        loops_.runOn(shard->loop, [&] { shard->closeAll(); });
}

}  // namespace talvex::exporter
