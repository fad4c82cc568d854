/*
 * Runs Modbus transactions against many units on a set of event loops. submit() picks a shard, and
 * so a loop, by the hash of the target's key; from there a target's entry is touched on that loop
 * alone and needs no lock. An entry takes its jobs in turn: run() starts one in the LinkEngine,
 * pump() carries out the actions the engine asks for, and socket and timer handlers report back to
 * it and pump again, until finish() hands the outcome to the callback and next() goes on. Host
 * names are resolved on detached threads that post their results back to the loop.
 */
#include "exporter/TargetPool.h"

#include "device/LinkEngine.h"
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

// Two resolvers that hang hold up every further lookup of the pool; the probes behind them then
// end by their own connect deadline.
constexpr int LookupThreads = 2;

// A failure of the exporter's own means, not the unit's.
bool isShortage(const ErrorCode& ec) {
    // address_not_available is here because a connect gives it when no local port is left.
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::address_not_available;
}

tcp::endpoint toAsio(const Endpoint& e) {
    tcp::endpoint ep;
    // The address is copied as raw bytes, cut to what the endpoint can hold, so that neither the
    // copy nor resize() goes past its storage.
    const std::size_t n = std::min<std::size_t>(e.length, ep.capacity());
    std::memcpy(ep.data(), &e.address, n);
    ep.resize(n);
    return ep;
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
        // A plain pointer: work() posts to it only under the mutex and while not stopped, so the
        // loop need not outlive stop().
        asio::io_context* loop;
        std::function<void(std::vector<tcp::endpoint>)> found;
    };

    // Apart from the constructor because shared_from_this() needs an owner first. Each thread
    // holds a share of this object, so a resolver that hangs may outlast the pool.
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

    // Does not wait for a lookup under way. Once this returns nothing more is posted to a loop,
    // since work() checks `stopped` and posts under the same mutex.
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
            // Not held while resolving: a slow resolver would otherwise block add(), which runs on
            // a loop, and stop().
            lock.unlock();
            std::vector<tcp::endpoint> found;
            try {
                for (const Endpoint& e : (*job.resolver)(job.host, job.port))
                    found.push_back(toAsio(e));
            } catch (const std::exception&) {  // finds nothing
                // Addresses gathered before the exception go too; an empty list is what the entry
                // reports as a name not found.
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

// The targets of one loop. probe(), sweep() and closeAll() run on that loop, which is what guards
// `entries`.
struct TargetPool::Shard {
    Shard(TargetPool& p, asio::io_context& l) : pool(p), loop(l), sweeper(l) {}

    // `asked`: when the probe came to the pool, which its duration counts from.
    void probe(const Target& target, std::optional<ModbusRequest> request, Clock::time_point asked,
               Clock::time_point deadline, Done done);
    void sweep();
    void erase(const std::shared_ptr<Entry>& entry);
    void closeAll();

    TargetPool& pool;
    asio::io_context& loop;
    asio::steady_timer sweeper;
    // Set by the first probe; from then on sweep() arms itself again.
    bool sweeping = false;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

namespace {

struct Job {
    Job(asio::io_context& loop, std::optional<ModbusRequest> r, std::chrono::steady_clock::time_point s,
        std::chrono::steady_clock::time_point d, TargetPool::Done f)
        : request(std::move(r)), start(s), deadline(d), done(std::move(f)), timer(loop) {}
    std::optional<ModbusRequest> request;  // the caller's own; none: a probe
    std::chrono::steady_clock::time_point start, deadline;
    TargetPool::Done done;
    asio::steady_timer timer;  // its deadline while it waits for its turn
    // Cancelling the timer does not recall a handler already queued, so expire() looks at this
    // before it ends a job.
    bool finished = false;
};

// Tells the unit's closing or resetting the link, reported as ended(), from other socket errors,
// reported as broke().
bool endOfStream(const ErrorCode& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// The engine's Asio driver for one target: what the engine asks for is
// done on the target's loop, and what the socket did goes back to it. The
// probes of one target take turns; the rules are all the engine's.
struct TargetPool::Entry : std::enable_shared_from_this<Entry> {
    Entry(Shard& s, const Target& t, bool k)
        : shard(s), target(t), key(t.key().toStdString()), kept(k),
          resolver(std::make_shared<const Resolver>(s.pool.settings_.resolver)),
          engine(s.pool.settings_.lookTimeoutMs, pauseOf(s.pool.settings_)),
          socket(s.loop), waitTimer(s.loop), lookTimer(s.loop) {}

    static LinkEngine::Pause pauseOf(const Settings& settings) {
        // An empty setting stays an empty function; wrapped, it would look set and throw when
        // called.
        if (!settings.pause)
            return {};
        return [pause = settings.pause](std::int32_t ms) { return pause(qint32(ms)); };
    }

    void add(const std::shared_ptr<Job>& job);
    void run(const std::shared_ptr<Job>& job);
    // Carries out the engine's actions until it waits for an event.
    // Whether it asked for anything.
    bool pump();
    void connect(Clock::time_point deadline);
    void connectTo(std::vector<tcp::endpoint> endpoints);
    void check();
    void send(Clock::time_point deadline);
    void readMore();
    void arm(Clock::time_point deadline);
    void closeSocket();
    void done();
    // The running probe's outcome, from the engine's result.
    void deliver();
    void expire(const std::shared_ptr<Job>& job);
    void finish(std::shared_ptr<Job> job, ProbeOutcome outcome);  // by value: it may be `running`, which it resets
    void next();
    bool idle() const { return !running && waiting.empty(); }
    // A probe may start now: nothing runs, or only a look, which the
    // engine lets a probe through at once (Retrying).
    bool mayRun() const { return !running && (!lookRunning || engine.refusal(LinkEngine::Need::Retry)); }
    // Whether a handler armed under `token` still belongs to what runs.
    bool current(std::uint64_t token) const { return token == generation && !dead; }

    Shard& shard;
    const Target target;
    const std::string key;
    const bool kept;
    std::shared_ptr<const Resolver> resolver;  // the target's own copy, which a lookup thread may outlive
    LinkEngine engine;

    tcp::socket socket;
    std::uint64_t generation = 0;  // moved on by every close and every new wait
    bool resolving = false;
    asio::steady_timer waitTimer;  // the engine's wait: a connect's or an answer's end
    // A member because async_write refers to these bytes until it completes.
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 512> chunk{};
    std::shared_ptr<void> keptByCaller;

    std::shared_ptr<Job> running;
    std::deque<std::shared_ptr<Job>> waiting;
    Clock::time_point lastUse{};
    bool lookRunning = false;
    asio::steady_timer lookTimer;
    // Empty until a first probe or look has told; finish() compares it with that third state in
    // mind.
    std::optional<bool> wasUp;
    bool dead = false;
};

void TargetPool::Entry::add(const std::shared_ptr<Job>& job) {
    lastUse = job->start;
    // Armed before run(), which may finish the job at once and cancel the timer; armed afterwards
    // it would hold the entry and the job until the deadline.
    job->timer.expires_at(job->deadline);
    job->timer.async_wait([self = shared_from_this(), job](const ErrorCode& ec) {
        if (!ec)
            self->expire(job);
    });
    if (mayRun())
        run(job);
    else
        waiting.push_back(job);
}

// Starts a job in the engine. A probe acquires a reading, while a caller's own request is passed
// on with Need::IfUp. When the engine has the result at once, no action is pumped and the link is
// left alone.
void TargetPool::Entry::run(const std::shared_ptr<Job>& job) {
    running = job;
    engine.beginOperation(job->deadline);
    const bool atOnce = job->request ? engine.request(*job->request, LinkEngine::Need::IfUp, Clock::now())
                                     : engine.acquire(Clock::now());
    if (atOnce)
        return deliver();  // refused at once: a look may be under way meanwhile
    pump();
}

bool TargetPool::Entry::pump() {
    using Kind = LinkEngine::Action::Kind;
    bool asked = false;
    while (const std::optional<LinkEngine::Action> a = engine.next()) {
        asked = true;
        switch (a->kind) {
        case Kind::Connect: connect(a->deadline); break;
        case Kind::Check: check(); break;
        case Kind::Send: send(a->deadline); break;
        case Kind::Close: closeSocket(); break;
        case Kind::Look:
            lookTimer.expires_after(a->pause);
            lookTimer.async_wait([self = shared_from_this()](const ErrorCode& ec) {
                // A look gives way to a running job, and is pointless once the outage has ended or
                // the entry was removed.
                if (ec || self->dead || self->running || self->engine.state() != LinkState::Outage)
                    return;
                // Set before pump(), which may reach done(), where this flag tells a look from a
                // job.
                self->lookRunning = true;
                self->engine.look(Clock::now());
                self->pump();
            });
            break;
        case Kind::StopLook: lookTimer.cancel(); break;
        // Returns without asking the engine again: done() may already have started the next job,
        // which pumps for itself, or have removed the entry.
        case Kind::Done: done(); return true;
        }
    }
    return asked;
}

void TargetPool::Entry::arm(Clock::time_point deadline) {
    // Each wait gets a number of its own, and the handlers that belong to it keep a copy. A
    // handler whose number is no longer the current one returns without touching the engine, even
    // if its event was queued before the cancel.
    const std::uint64_t token = ++generation;
    waitTimer.expires_at(deadline);
    waitTimer.async_wait([self = shared_from_this(), token](const ErrorCode& ec) {
        if (ec || !self->current(token))
            return;
        // Read before closeSocket(), which clears it; it decides whether the name lookup or the
        // unit is blamed for the timeout.
        const bool lookup = self->resolving;
        self->closeSocket();
        if (lookup)
            self->engine.connectFailed(ConnectFailure::NameTimedOut, Clock::now());
        else
            self->engine.timedOut(Clock::now());
        self->pump();
    });
}

// Runs inside pump()'s loop, so a failure reported to the engine here is followed up by that loop
// without another pump().
void TargetPool::Entry::connect(Clock::time_point deadline) {
    closeSocket();
    // One deadline for the whole connect: the lookup and every address tried share it, since none
    // of them arms the timer again.
    arm(deadline);
    if (target.numeric) {
        ErrorCode ec;
        const asio::ip::address address = asio::ip::make_address(target.host.toStdString(), ec);
        if (ec) {
            engine.connectFailed(ConnectFailure::NameNotFound, Clock::now());
            return;
        }
        connectTo({tcp::endpoint(address, target.port)});
        return;
    }
    resolving = true;
    // Taken after arm(), which moves the generation on; an earlier copy would make the lookup's
    // result look stale.
    const std::uint64_t token = generation;
    shard.pool.lookups_->add({target.host.toStdString(), target.port, resolver, &shard.loop,
                              // Weak: a lookup thread must never be the one that destroys an entry.
                              [entry = weak_from_this(), token](std::vector<tcp::endpoint> found) {
                                  const std::shared_ptr<Entry> self = entry.lock();
                                  if (!self || !self->current(token))
                                      return;
                                  self->resolving = false;
                                  if (found.empty())
                                      self->engine.connectFailed(ConnectFailure::NameNotFound, Clock::now());
                                  else
                                      self->connectTo(std::move(found));
                                  self->pump();
                              }});
}

void TargetPool::Entry::connectTo(std::vector<tcp::endpoint> endpoints) {
    // The addresses in turn; the socket opened here, so that a shortage of
    // descriptors is told apart from the unit's refusal.
    const auto shortage = [this](const ErrorCode& ec) {
        // Moves the generation on and stops the connect's timer before the engine hears of the
        // failure, so no late timeout follows it.
        closeSocket();
        if (shard.pool.events_.shortage)
            shard.pool.events_.shortage(target, ec.message());
        engine.connectFailed(ConnectFailure::Resources, Clock::now());
    };
    if (endpoints.empty())
        return engine.connectFailed(ConnectFailure::Refused, Clock::now());
    const tcp::endpoint to = endpoints.front();
    endpoints.erase(endpoints.begin());
    ErrorCode ec;
    socket.open(to.protocol(), ec);
    if (ec)
        return isShortage(ec) ? shortage(ec) : engine.connectFailed(ConnectFailure::Refused, Clock::now());
    const std::uint64_t token = generation;
    socket.async_connect(to, [self = shared_from_this(), token, rest = std::move(endpoints), shortage](
                                 const ErrorCode& e) mutable {
        if (!self->current(token))
            return;
        if (e) {
            if (isShortage(e)) {
                shortage(e);
                return void(self->pump());
            }
            ErrorCode ignored;
            // Closes the socket alone. closeSocket() would move the generation on and cancel the
            // connect's deadline, which must still hold for the addresses left. The close itself
            // is needed because the next address opens the same socket again, perhaps for the
            // other IP version.
            self->socket.close(ignored);
            if (!rest.empty())
                return self->connectTo(std::move(rest));
            self->engine.connectFailed(ConnectFailure::Refused, Clock::now());
            return void(self->pump());
        }
        ErrorCode ignored;
        self->socket.set_option(tcp::no_delay(true), ignored);
        // For check()'s look that must never wait; once per link, not per probe.
        ErrorCode ec;
        self->socket.non_blocking(true, ec);
        if (ec) {
            self->closeSocket();
            self->engine.connectFailed(ConnectFailure::Refused, Clock::now());
            return void(self->pump());
        }
        self->engine.connected(Clock::now());
        self->pump();
    });
}

void TargetPool::Entry::check() {
    // A look that does not wait: whether the unit closed the idle link or
    // left bytes on it.
    ErrorCode ec;
    const std::size_t n = socket.receive(asio::buffer(chunk), 0, ec);
    // Nothing to read is the good case: the link is open and quiet. Bytes found here go to the
    // engine although no request is out, and an end of stream or any other error counts as an
    // ended link.
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return engine.fit(Clock::now());
    if (!ec && n > 0)
        return engine.received(std::span<const std::uint8_t>(chunk.data(), n), Clock::now());
    engine.ended(Clock::now());
}

void TargetPool::Entry::send(Clock::time_point deadline) {
    // This wait covers the answer as well as the write, since readMore() arms nothing.
    arm(deadline);
    out = engine.frame();
    // A request of a dozen bytes goes out at once: sent here rather than by
    // an async_write, whose completion would cost the loop another round.
    ErrorCode ec;
    const std::size_t n = socket.send(asio::buffer(out), 0, ec);
    // A full send buffer is not a failure: n is then 0 and the whole frame goes to async_write
    // below. After a partial send only the rest does: of 12 bytes with 5 taken, the last 7. The
    // socket is non-blocking since connectTo(), so this call cannot hold up the loop.
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec = {};
    if (ec)
        return endOfStream(ec) ? engine.ended(Clock::now()) : engine.broke(Clock::now());
    if (n == out.size())
        return readMore();
    const std::uint64_t token = generation;
    asio::async_write(socket, asio::buffer(out.data() + n, out.size() - n),
                      [self = shared_from_this(), token](const ErrorCode& e, std::size_t) {
                          if (!self->current(token))
                              return;
                          if (e) {
                              endOfStream(e) ? self->engine.ended(Clock::now()) : self->engine.broke(Clock::now());
                              return void(self->pump());
                          }
                          self->readMore();
                      });
}

void TargetPool::Entry::readMore() {
    const std::uint64_t token = generation;
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this(), token](const ErrorCode& ec, std::size_t n) {
        if (!self->current(token))
            return;
        if (ec)
            endOfStream(ec) ? self->engine.ended(Clock::now()) : self->engine.broke(Clock::now());
        else
            self->engine.received(std::span<const std::uint8_t>(self->chunk.data(), n), Clock::now());
        // Reads on only if the engine asked for nothing. If pump() ended this transaction and
        // began another, that one issues its own read, and two reads would share `chunk`.
        if (!self->pump() && self->engine.busy())
            self->readMore();  // the answer is not whole yet
    });
}

// Ends whatever the entry waits for: connect, lookup, read and deadline. Closing a socket that is
// not open does nothing, so callers need not check.
void TargetPool::Entry::closeSocket() {
    ++generation;  // what the old socket's handlers still bring is not ours
    resolving = false;
    waitTimer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
}

void TargetPool::Entry::done() {
    // The link stays open for the next job, so the generation moves on by hand; a timeout already
    // queued would otherwise close it.
    ++generation;
    waitTimer.cancel();
    if (lookRunning) {
        // A look: the unit answered (the engine ended its outage), or the
        // engine asked to look again later.
        lookRunning = false;
        if (engine.state() != LinkState::Outage) {
            // Noted here so that the next probe's finish() does not tell of the same return again.
            wasUp = true;
            if (shard.pool.events_.back)
                shard.pool.events_.back(target);
        }
        // A look has no job, so there is nothing to deliver; jobs that queued up behind it get
        // their turn.
        return next();
    }
    deliver();
}

// The verdict gives a first result, which an answer then refines. Exception 06 becomes Busy and
// other exceptions Exception, both with `read` false. A caller's own request is Ok once answered.
// A probe's image fills the reading, and there Busy means that the unit answered but its analog
// values are not valid, with `read` true.
void TargetPool::Entry::deliver() {
    const LinkEngine::Result& r = engine.result();
    ProbeOutcome o;
    o.result = resultOf(r.verdict);
    if (r.answered() && r.answer.kind == ModbusAnswer::Kind::Exception) {
        o.result = r.answer.exceptionCode == rm::ExceptionBusy ? ProbeResult::Busy : ProbeResult::Exception;
    } else if (r.answered() && running->request) {
        o.result = ProbeResult::Ok;
    } else if (r.answered() && r.image) {
        o.read = true;
        o.reading = unit::readingOf(*r.image, r.info ? &*r.info : nullptr);
        o.calibrating = r.image->calibrating();
        if (r.info)
            for (std::size_t i = 0; i < o.info.size(); ++i)
                o.info[i] = QString::fromStdString((*r.info)[i]);
        o.result = o.reading.analogReady ? ProbeResult::Ok : ProbeResult::Busy;
    }
    // Everything needed is out of the engine's result by now; the callback may begin another
    // operation on the same engine.
    finish(running, std::move(o));
    next();
}

void TargetPool::Entry::expire(const std::shared_ptr<Job>& job) {
    // The running probe's waits end by its deadline in the engine; only one
    // still waiting for its turn is ended here, without touching the link.
    if (job->finished || dead || job == running)
        return;
    // A job is running, waiting or finished, and the other two were ruled out above, so find()
    // meets it.
    waiting.erase(std::find(waiting.begin(), waiting.end(), job));
    ProbeOutcome o;
    o.result = ProbeResult::Timeout;
    finish(job, std::move(o));
    if (!kept && idle() && !lookRunning)
        shard.erase(shared_from_this());
}

void TargetPool::Entry::finish(std::shared_ptr<Job> job, ProbeOutcome o) {
    job->finished = true;
    job->timer.cancel();
    // Freed before the callback, which may submit to this same target again.
    if (job == running)
        running.reset();
    // Counts from the submit, so waiting is included: a probe that queues for 300 ms and then
    // takes 50 ms reports 0.35.
    o.durationSeconds = std::chrono::duration<double>(Clock::now() - job->start).count();
    TargetPool& pool = shard.pool;
    // Only kept targets report going down and coming back. A caller's own request says nothing of
    // the readings, and Retrying repeats an outage already found, without asking the unit.
    if (kept && !job->request && o.result != ProbeResult::Retrying) {
        // With `wasUp` still empty, `== false` does not hold but `!= false` does: a first probe
        // that reads the unit tells nothing, while a first one that fails tells down. After that
        // only changes are told.
        if (o.read && wasUp == false && pool.events_.back)
            pool.events_.back(target);
        else if (!o.read && wasUp != false && pool.events_.down)
            pool.events_.down(target, o.result);
        wasUp = o.read;
    }
    o.kept = &keptByCaller;
    --pool.inFlight_;
    // Moved out of the job, whose cancelled timer handler may hold it a little longer, so that
    // what the callback captured is released on return.
    TargetPool::Done done = std::move(job->done);
    done(std::move(o), nullptr);
}

void TargetPool::Entry::next() {
    if (dead)
        return;
    // mayRun() is asked even right after a job: its callback may have submitted another, which
    // then already runs.
    if (!waiting.empty() && mayRun()) {
        const std::shared_ptr<Job> job = waiting.front();
        waiting.pop_front();
        return run(job);
    }
    // A target beyond the cap keeps no link between jobs. While a look runs the entry stays, and
    // the look's done() comes back here.
    if (!kept && idle() && !lookRunning) {
        closeSocket();
        shard.erase(shared_from_this());
    }
}

void TargetPool::Shard::probe(const Target& target, std::optional<ModbusRequest> request, Clock::time_point asked,
                              Clock::time_point deadline, Done done) {
    const auto now = asked;
    const std::string key = target.key().toStdString();
    auto it = entries.find(key);
    if (it == entries.end()) {
        TargetPool& p = pool;
        // Takes a place first and gives it back if there was none, because shards on other loops
        // compete for the same count. With maxTargets 2, the third target gets 2 from fetch_add, 2
        // < 2 fails, and the count returns to 2.
        bool kept = p.kept_.fetch_add(1) < p.settings_.maxTargets;
        if (!kept) {
            --p.kept_;
            // The exchange lets one shard alone tell it, once in the pool's life.
            if (!p.toldLarger_.exchange(true) && p.events_.larger)
                p.events_.larger(p.settings_.maxTargets);
        }
        std::shared_ptr<Entry> entry;
        try {
            entry = std::make_shared<Entry>(*this, target, kept);
            entry->lastUse = now;
            it = entries.emplace(key, entry).first;
        } catch (...) {
            // The place taken above goes back, or the cap would shrink with each failure; submit()
            // passes the exception to the callback.
            if (kept)
                --p.kept_;
            throw;
        }
    }
    // A copy of the pointer, since add() may finish the job at once and erase an entry that is not
    // kept from the map.
    const std::shared_ptr<Entry> entry = it->second;
    if (!sweeping) {
        sweeping = true;
        // Posted, not called: the entry has no job yet and would count as idle, and its lastUse is
        // the time of the submit, which may lie some way back.
        asio::post(loop, [this] { sweep(); });
    }
    // Counts probes and requests, not targets: each one sent to an entry beyond the cap adds one.
    if (!entry->kept)
        ++pool.unkept_;
    entry->add(std::make_shared<Job>(loop, std::move(request), now, deadline, std::move(done)));
}

// The caller must hold a pointer of its own, not the map's: the last line drops the map's while
// still using the entry's key. Handlers that still hold the entry see `dead` and return.
void TargetPool::Shard::erase(const std::shared_ptr<Entry>& entry) {
    entry->closeSocket();
    entry->dead = true;
    entry->lookTimer.cancel();
    if (entry->kept)
        --pool.kept_;
    entries.erase(entry->key);
}

void TargetPool::Shard::sweep() {
    const auto now = Clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
        const std::shared_ptr<Entry> e = it->second;
        // Stepped on before erase(), which invalidates the iterator of the removed element only.
        ++it;
        // A unit looked for in an outage goes too once nobody asks for it.
        if (e->idle() && now - e->lastUse >= pool.settings_.idleAfter)
            erase(e);
    }
    // A quarter of the idle time within 10 ms and 1 s: 2 s gives a sweep every 500 ms, 60 s one
    // every second, 20 ms one every 10 ms.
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
    // Takes erase()'s steps in place, as erase() would remove elements from the map being walked.
    // Jobs still running or waiting end without their callback; their timers are cancelled so that
    // the handlers let go of entry and job.
    for (auto& [key, e] : entries) {
        e->closeSocket();
        e->dead = true;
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
    // After make_shared in the initializer list, because start() needs the object to be owned
    // already.
    lookups_->start();
}

TargetPool::~TargetPool() { close(); }

void TargetPool::probe(const Target& target, Clock::time_point deadline, Done done) {
    submit(target, std::nullopt, deadline, std::move(done));
}

void TargetPool::send(const Target& target, const ModbusRequest& request, Clock::time_point deadline, Done done) {
    submit(target, request, deadline, std::move(done));
}

void TargetPool::submit(const Target& target, std::optional<ModbusRequest> request, Clock::time_point deadline,
                        Done done) {
    const std::string key = target.key().toStdString();
    // The same key gives the same shard each time, so two submits for one target, from whatever
    // threads, meet in one entry and take turns.
    Shard* shard = shards_[std::hash<std::string>{}(key) % shards_.size()].get();
    ++inFlight_;
    auto run = [this, shard, target, request = std::move(request), asked = Clock::now(), deadline,
                done = std::move(done)]() mutable {
        try {
            // `done` is copied here, not moved, so that it is still there for the catch below.
            shard->probe(target, std::move(request), asked, deadline, done);
        } catch (...) {
            // A job that could not be set up never reaches finish(), which otherwise lowers this
            // count.
            --inFlight_;
            done(ProbeOutcome{}, std::current_exception());
        }
    };
    // On the target's own loop the job starts within this call, so the callback may run before
    // submit() returns; callers must not hold state it would disturb.
    if (shard->loop.get_executor().running_in_this_thread())
        run();
    else
        asio::post(shard->loop, std::move(run));
}

void TargetPool::close() {
    if (closed_)
        return;
    // Set first, so that the destructor does nothing after an explicit close().
    closed_ = true;
    // Before the shards, so that no lookup posts to a loop once they are closed. The lambda below
    // captures by reference and so relies on runOn() having run it on return.
    lookups_->stop();
    for (auto& shard : shards_)
        loops_.runOn(shard->loop, [&] { shard->closeAll(); });
}

}  // namespace talvex::exporter
