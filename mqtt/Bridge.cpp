/*
 * Keeps a broker's retained topics in step with what a set of Modbus units answers, and turns
 * relay messages into coil writes. A timer starts the readings; their outcomes are posted from the
 * pool's callbacks to home_, where onReading updates the unit's view and publishes it. A command
 * goes from onMessage through onCommand to pumpRelays, and onWritten then asks for a fresh
 * reading. Once start() has run, the units and the broker's client are used on home_ alone, which
 * is why nothing here takes a lock. start() must come first, and stop() ends with the loops
 * halted.
 */
#include "mqtt/Bridge.h"

#include "modbus/RegisterMap.h"
#include "modbus/Request.h"

#include <fstream>
#include <functional>
#include <utility>
#include <future>
#include <sstream>
#include <stdexcept>

namespace talvex::mqtt {

namespace rm = talvex::regmap;
using exporter::LogLevel;
using exporter::ProbeOutcome;
using exporter::ProbeResult;

namespace {

// Whether the unit answered, a Modbus exception or busy included: only a
// unit that does not answer at all is offline.
bool answered(ProbeResult r) {
    return r == ProbeResult::Ok || r == ProbeResult::Busy || r == ProbeResult::Exception;
}

}  // namespace

// Held by shared_ptr: a reading, a write or a relay timer still pending keeps its own reference
// after units_ has dropped the unit, and `gone` tells their handlers to do no more work.
struct Bridge::Unit {
    Unit(asio::io_context& loop, UnitEntry e) : entry(std::move(e)), relayTimer(loop) {}
    UnitEntry entry;
    UnitView view;
    bool gone = false;     // taken out of the units file: results are dropped
    bool reading = false;  // a reading is under way
    bool readAgain = false;  // a relay was written during it: read back once more
    std::optional<bool> online;  // availability as last published, none before the first reading
    bool discoverySent = false;  // on this connection, with `sentInfo`
    std::array<std::string, 6> sentInfo;
    // Empty until the first outcome. It holds the newest payload even when the broker was away, so
    // that a later connect can send it.
    std::string lastState;
    // Moves only when a state was accepted for sending, so a failed publish does not restart the
    // interval.
    Clock::time_point lastStateAt{};
    // Relay commands: the last wanted per channel, one write at a time.
    std::array<std::optional<bool>, 4> wanted;
    // When each channel's last write was handed to the pool, not when it finished; relayGap counts
    // from here.
    std::array<Clock::time_point, 4> lastWrite{};
    bool writing = false;
    asio::steady_timer relayTimer;
    bool relayTimerArmed = false;
};

// Members are built in the order the header declares them. The pool needs config_ and loops_, and
// its events write to log_, so those three have to stay declared before it.
Bridge::Bridge(BridgeConfig config)
    : config_(std::move(config)), log_(config_.logLevel, config_.logSink),
      loops_(config_.threads > 0 ? config_.threads : exporter::EventLoops::defaultCount()),
      pool_(loops_,
            [&] {
                exporter::TargetPool::Settings s;
                s.lookTimeoutMs = config_.timeoutMs;
                s.maxTargets = 1'000'000;  // every unit keeps its link: the bridge reads them all, always
                return s;
            }(),
            exporter::TargetPool::Events{
                .down = [this](const unit::Target& t, ProbeResult r) {
                    log_.note(LogLevel::Info, "down", "unit " + t.key().toStdString() + " down: " + resultName(r));
                },
                .back = [this](const unit::Target& t) {
                    log_.note(LogLevel::Info, "back", "unit " + t.key().toStdString() + " answers");
                },
                .larger = {},
                .shortage = [this](const unit::Target& t, const std::string& why) {
                    log_.note(LogLevel::Warning, "resources", "no link to " + t.key().toStdString() + ": " + why);
                },
            }),
      home_(loops_.at(0)) {}

Bridge::~Bridge() { stop(); }

// Command-line units are merged first, so on a clash of target or name they win over the file. A
// bad line costs only itself and a warning. `ok` turns false just for a file that cannot be read,
// and the command-line units are returned even then.
std::vector<UnitEntry> Bridge::wantedUnits(bool& ok) {
    std::vector<UnitEntry> units;
    for (const std::string& line : mergeUnits(units, config_.units, config_.allow))
        log_.line(LogLevel::Warning, "--unit: " + line);
    ok = true;
    if (config_.unitsFile.empty())
        return units;
    std::ifstream in(config_.unitsFile);
    std::stringstream text;
    text << in.rdbuf();
    // Tests the file stream and not `text`: an empty file makes the insertion fail on `text` while
    // `in` stays good, so it counts as a file without units, not as an unreadable one.
    if (!in) {
        ok = false;
        log_.line(LogLevel::Error, "cannot read the units file " + config_.unitsFile);
        return units;
    }
    const UnitsParse parsed = parseUnitsFile(text.str());
    for (const std::string& e : parsed.errors)
        log_.line(LogLevel::Warning, config_.unitsFile + ", " + e + ": skipped");
    for (const std::string& line : mergeUnits(units, parsed.units, config_.allow))
        log_.line(LogLevel::Warning, config_.unitsFile + ": " + line + ": skipped");
    return units;
}

void Bridge::start() {
    if (started_)
        return;
    // The units file and the client's settings are checked before the loops start and started_ is
    // set. If either is refused, nothing is running yet and the destructor's stop() returns at
    // once.
    bool ok = true;
    const std::vector<UnitEntry> units = wantedUnits(ok);
    if (!ok)
        throw std::runtime_error("cannot read the units file " + config_.unitsFile);
    mqtt_ = std::make_unique<MqttClient>(
        home_, config_,
        MqttClient::Events{
            .connected = [this] { onConnected(); },
            .lost = [this](const std::string& why) {
                log_.note(LogLevel::Warning, "broker", "broker " + config_.broker.host + ":" +
                                                           std::to_string(config_.broker.port) + ": " + why);
            },
            .message = [this](const MqttClient::Message& m) { onMessage(m); },
            .published = [this](int mid) {
                // stop() waits for this one id. std::exchange empties afterOffline_ before calling
                // it, so the acknowledgement and the two-second timer cannot both run it.
                if (mid == stopMid_ && afterOffline_)
                    std::exchange(afterOffline_, {})();
            },
        });
    ticker_ = std::make_unique<asio::steady_timer>(home_);
    logTimer_ = std::make_unique<asio::steady_timer>(home_);
    loops_.start();
    started_ = true;
    log_.line(LogLevel::Info, "bridging " + std::to_string(units.size()) + " units to " +
                                  (config_.broker.tls ? "mqtts://" : "mqtt://") + config_.broker.host + ":" +
                                  std::to_string(config_.broker.port) + ", every " +
                                  std::to_string(config_.interval.count()) + " ms, relay commands " +
                                  (config_.relayCommands ? "on" : "off"));
    // The lambda uses the local `units` by reference, so it has to finish before start() returns.
    // apply() begins a first reading of each unit, and tick() then passes over those under way.
    loops_.runOn(home_, [&] {
        apply(units);
        mqtt_->start();
        tick();
        flushLog();
    });
}

void Bridge::reload() {
    if (!started_)
        return;
    // Posted because units_ belongs to home_. The file is read there too, so publishing waits for
    // as long as that takes.
    asio::post(home_, [this] {
        if (stopping_)
            return;
        bool ok = true;
        const std::vector<UnitEntry> units = wantedUnits(ok);
        if (!ok)
            return log_.line(LogLevel::Error, "the units in force stay");
        apply(units);
        log_.line(LogLevel::Info, "units file re-read: " + std::to_string(units_.size()) + " units");
    });
}

// Brings units_ to the wanted list. A unit whose name stays but whose target changed is removed
// and made anew, so its view, waiting commands and sent flags start empty. Removals come first:
// the empty retained messages for a name must go out before the new unit publishes under it, or
// they would wipe what it published.
void Bridge::apply(const std::vector<UnitEntry>& wanted) {
    std::map<std::string, const UnitEntry*> byName;
    for (const UnitEntry& e : wanted)
        byName[e.name] = &e;
    for (auto it = units_.begin(); it != units_.end();) {
        const auto w = byName.find(it->first);
        if (w == byName.end() || w->second->target.key() != it->second->entry.target.key()) {
            remove(it->second);
            it = units_.erase(it);
        } else {
            ++it;
        }
    }
    for (const UnitEntry& e : wanted) {
        if (units_.count(e.name))
            continue;
        auto u = std::make_shared<Unit>(home_, e);
        units_.emplace(e.name, u);
        // A new unit is read at once and does not wait for the next tick.
        read(u);
    }
}

void Bridge::remove(const std::shared_ptr<Unit>& u) {
    u->gone = true;
    u->relayTimer.cancel();
    // Nothing retained stays for a unit no longer bridged: Home Assistant
    // drops its entities when their configs go empty.
    for (const Config& c : discoveryRemoval(config_.names, u->entry.name))
        publish(c.topic, "", 1, true);
    publish(config_.names.state(u->entry.name), "", 1, true);
    publish(config_.names.unitAvailability(u->entry.name), "", 1, true);
    log_.line(LogLevel::Info, "unit " + u->entry.name + " (" + u->entry.target.key().toStdString() + ") removed");
}

bool Bridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid) {
    return mqtt_->publish(topic, payload, qos, retain, mid);
}

// Arms itself again each second. Cancelling the timer hands the handler an error, which ends the
// chain.
void Bridge::flushLog() {
    log_.flushDue();
    logTimer_->expires_after(std::chrono::seconds(1));
    logTimer_->async_wait([this](const ErrorCode& ec) {
        if (!ec)
            flushLog();
    });
}

// A unit still being read is passed over, not queued. With an interval of 1000 ms and a unit that
// uses up a 2000 ms timeout, the tick at 1000 skips it, so a silent unit never piles up readings.
// The next tick is counted from this one, not from the end of the readings.
void Bridge::tick() {
    if (stopping_)
        return;
    for (auto& [name, u] : units_)
        if (!u->reading)
            read(u);
    ticker_->expires_after(config_.interval);
    ticker_->async_wait([this](const ErrorCode& ec) {
        if (!ec)
            tick();
    });
}

// `reading` is set only here and cleared only in onReading, so a unit has at most one reading
// under way. The probe's callback is not assumed to run on home_: it touches no field of the unit
// and posts the outcome there.
void Bridge::read(const std::shared_ptr<Unit>& u) {
    if (u->reading || u->gone || stopping_)
        return;
    u->reading = true;
    pool_.probe(u->entry.target, Clock::now() + std::chrono::milliseconds(config_.timeoutMs),
                [this, u](ProbeOutcome o, std::exception_ptr failure) {
                    if (failure)
                        o = ProbeOutcome{};  // the bridge's own shortage: told as the unit not read
                    // Cleared before the post, so that the queued outcome does not hold on to what
                    // `kept` refers to.
                    o.kept = nullptr;
                    asio::post(home_, [this, u, o = std::move(o)] { onReading(u, o); });
                });
}

// After a failed reading the view keeps its last values, their time included; only `connection`
// and `up` tell of the failure.
void Bridge::onReading(const std::shared_ptr<Unit>& u, const ProbeOutcome& o) {
    u->reading = false;
    if (u->gone || stopping_)
        return;
    UnitView& v = u->view;
    v.connection = resultName(o.result);
    // `up` needs a reading, while `online` below needs only an answer. A unit that answers Busy
    // with nothing read is published as online, yet onCommand refuses to switch its relays.
    v.up = o.read;
    if (o.read) {
        v.everRead = true;
        v.time = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < 8; ++i)
            v.analog[i] = o.reading.analog[i];
        v.analogReady = o.reading.analogReady;
        v.contacts = o.reading.contacts;
        v.relays = o.reading.relays;
        v.calibrating = o.calibrating;
        // A null string leaves the earlier text in place; an empty one that is not null replaces
        // it.
        for (std::size_t i = 0; i < 6; ++i)
            if (!o.info[i].isNull())
                v.info[i] = o.info[i].toStdString();
    }
    const bool online = answered(o.result);
    // An optional without a value differs from both true and false, so the first outcome is
    // published whichever it is.
    if (u->online != online) {
        u->online = online;
        publish(config_.names.unitAvailability(u->entry.name), online ? "online" : "offline", 1, true);
    }
    // Discovery waits for a first good reading because its configs are built from `info`. It goes
    // out before the state, and again whenever `info` changes.
    if (v.everRead && (!u->discoverySent || u->sentInfo != v.info))
        publishDiscovery(u);
    publishState(u, false);
    // The reading just finished may have sampled the relays before the write took effect, so
    // another one follows to show the result.
    if (u->readAgain) {
        u->readAgain = false;
        read(u);
    }
}

// Returning early leaves `discoverySent` as it was, so a later reading tries again once the broker
// is there.
void Bridge::publishDiscovery(const std::shared_ptr<Unit>& u) {
    if (config_.names.discoveryPrefix.empty() || !mqtt_->isConnected())
        return;
    for (const Config& c : discoveryConfigs(config_.names, u->entry.name, u->view.info, config_.relayCommands))
        publish(c.topic, c.payload, 1, true);
    u->discoverySent = true;
    u->sentInfo = u->view.info;
}

void Bridge::publishState(const std::shared_ptr<Unit>& u, bool force) {
    std::string payload = statePayload(u->view);
    // With an interval of 1000 ms and an unchanged payload last sent at 0, an extra read-back at
    // 600 publishes nothing and a reading at 1000 does. `force` skips both tests, for an error
    // that should show at once.
    const auto now = Clock::now();
    // On change, and at least every interval.
    if (force || payload != u->lastState || now - u->lastStateAt >= config_.interval) {
        if (publish(config_.names.state(u->entry.name), payload, 0, true))
            u->lastStateAt = now;
        u->lastState = std::move(payload);  // only the latest is kept, published or not
    }
}

// Sends what is already known and reads nothing. A unit without a first outcome has neither
// `online` nor a state, so it stays silent here and onReading publishes it later.
void Bridge::publishUnit(const std::shared_ptr<Unit>& u) {
    if (u->online)
        publish(config_.names.unitAvailability(u->entry.name), *u->online ? "online" : "offline", 1, true);
    if (u->view.everRead) {
        u->discoverySent = false;
        publishDiscovery(u);
    }
    if (!u->lastState.empty() && publish(config_.names.state(u->entry.name), u->lastState, 0, true))
        u->lastStateAt = Clock::now();
}

// Runs after each accepted connect, not just the first. The session is a clean one, so the broker
// no longer holds the subscriptions; "online" has to replace the "offline" the will may have left;
// and what could not be published meanwhile is sent from the units' last values.
void Bridge::onConnected() {
    log_.line(LogLevel::Info, "connected to the broker " + config_.broker.host + ":" +
                                  std::to_string(config_.broker.port));
    // Commands only as they are sent: the broker's retained ones are not
    // wanted (MQTT 5 keeps them back; 3.1.1 marks them, and they are ignored).
    mqtt_->subscribe(config_.names.relayCommandFilter(), 1, true);
    if (!config_.names.discoveryPrefix.empty())
        mqtt_->subscribe(config_.names.homeAssistantStatus(), 1, false);
    publish(config_.names.bridgeAvailability(), "online", 1, true);
    for (auto& [name, u] : units_)
        publishUnit(u);
}

void Bridge::onMessage(const MqttClient::Message& m) {
    if (stopping_)
        return;
    // The status topic ends here whatever its payload, so it never reaches the command parser and
    // its warning.
    if (!config_.names.discoveryPrefix.empty() && m.topic == config_.names.homeAssistantStatus()) {
        if (m.payload == "online") {
            // Home Assistant (re)started: it wants the configs again, and the states after them.
            for (auto& [name, u] : units_) {
                if (u->view.everRead) {
                    u->discoverySent = false;
                    publishDiscovery(u);
                }
                if (!u->lastState.empty())
                    publish(config_.names.state(u->entry.name), u->lastState, 0, true);
            }
        }
        return;
    }
    const std::optional<CommandTopic> c = parseCommandTopic(config_.names, m.topic);
    if (!c) {
        log_.note(LogLevel::Warning, "topic", "ignored a message on " + m.topic);
        return;
    }
    onCommand(c->unit, c->channel, m);
}

// Filters a message step by step, first by what it is and then by its unit. A command that passes
// is not written here: it is noted in `wanted`, and pumpRelays decides when it goes.
void Bridge::onCommand(const std::string& name, int channel, const MqttClient::Message& m) {
    // An empty message is how a retained command is cleared, passed on to
    // those who listen: no command at all.
    if (m.payload.empty())
        return;
    if (m.retained) {
        // A command kept by the broker is an old one: acting on it would
        // switch the relay at every restart of the bridge or the broker.
        log_.note(LogLevel::Warning, "retained " + m.topic,
                  "ignored the retained command on " + m.topic +
                      ": commands act only when sent; clear it with an empty retained message");
        return;
    }
    if (!config_.relayCommands) {
        if (!toldCommandsOff_) {
            toldCommandsOff_ = true;
            log_.line(LogLevel::Warning, "relay command on " + m.topic +
                                             " ignored: relay commands are off (--relay-commands); no further such "
                                             "command is logged");
        }
        return;
    }
    const std::optional<bool> on = parseRelayPayload(m.payload);
    if (!on) {
        log_.note(LogLevel::Warning, "payload " + m.topic,
                  "ignored the command on " + m.topic + ": '" + m.payload.substr(0, 40) +
                      "' is neither ON nor OFF");
        return;
    }
    const auto it = units_.find(name);
    if (it == units_.end()) {
        log_.note(LogLevel::Warning, "unknown unit", "ignored the command on " + m.topic + ": no such unit");
        return;
    }
    const std::shared_ptr<Unit>& u = it->second;
    // Refused and not kept in `wanted`: a command held for an absent unit would switch the relay
    // whenever the unit came back, perhaps much later.
    if (!u->view.up) {
        u->view.error = "relay Ch." + std::to_string(channel) + " not switched: the unit is offline (" +
                        u->view.connection + ")";
        log_.line(LogLevel::Warning, "unit " + name + ": " + u->view.error);
        publishState(u, true);
        return;
    }
    log_.line(LogLevel::Info, "unit " + name + ": relay Ch." + std::to_string(channel) + (*on ? " ON" : " OFF") +
                                  " asked");
    // Channels count from 1 in commands and from 0 in the arrays, so Ch.3 is wanted[2]. A newer
    // command overwrites one that is still waiting.
    u->wanted[std::size_t(channel - 1)] = *on;
    pumpRelays(u);
}

// Sends at most one write, for the lowest channel that is due, and returns; onWritten calls it
// again for the others. Take a relayGap of 250 ms and a Ch.1 write sent at 0 and soon done. ON at
// 100 and OFF at 180 both find the channel due at 250, OFF overwrites ON, and the timer sends OFF
// alone.
void Bridge::pumpRelays(const std::shared_ptr<Unit>& u) {
    if (u->writing || u->gone || stopping_)
        return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> later;
    for (int i = 0; i < rm::RelayChannels; ++i) {
        if (!u->wanted[std::size_t(i)])
            continue;
        const auto due = u->lastWrite[std::size_t(i)] + config_.relayGap;
        if (due > now) {
            later = later ? std::min(*later, due) : due;
            continue;
        }
        const bool on = *u->wanted[std::size_t(i)];
        // Cleared on sending, so a command that arrives during the write counts as a new one and
        // is kept. A write that fails is not repeated.
        u->wanted[std::size_t(i)].reset();
        u->lastWrite[std::size_t(i)] = now;
        u->writing = true;
        pool_.send(u->entry.target, ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst + i, on),
                   now + std::chrono::milliseconds(config_.timeoutMs),
                   [this, u, i](ProbeOutcome o, std::exception_ptr failure) {
                       if (failure)
                           o = ProbeOutcome{};
                       o.kept = nullptr;
                       asio::post(home_, [this, u, i, o = std::move(o)] { onWritten(u, i + 1, o); });
                   });
        return;
    }
    if (later && !u->relayTimerArmed) {
        // Commands faster than the gap: the last one waits for it.
        u->relayTimerArmed = true;
        u->relayTimer.expires_at(*later);
        u->relayTimer.async_wait([this, u](const ErrorCode& ec) {
            u->relayTimerArmed = false;
            if (!ec)
                pumpRelays(u);
        });
    }
}

// An error set here or in onCommand stays in the view until a write returns Ok; the reading asked
// for below carries it to the state topic.
void Bridge::onWritten(const std::shared_ptr<Unit>& u, int channel, const ProbeOutcome& o) {
    u->writing = false;
    if (u->gone || stopping_)
        return;
    if (o.result == ProbeResult::Ok) {
        u->view.error.clear();
    } else {
        u->view.error = "relay Ch." + std::to_string(channel) + " not switched: " + resultName(o.result);
        log_.line(LogLevel::Warning, "unit " + u->entry.name + ": " + u->view.error);
    }
    // The state shows the relay as the unit reads it back, never as asked.
    if (u->reading)
        u->readAgain = true;
    else
        read(u);
    pumpRelays(u);
}

// Blocks its caller, so it must not be called on home_, where the work it waits for runs. The
// lambdas hold `done` by reference, and the wait keeps it alive for them.
void Bridge::stop() {
    if (!started_)
        return;
    started_ = false;
    std::promise<void> done;
    asio::post(home_, [this, &done] {
        // Outcomes that still come home find this set and return before they use mqtt_, which is
        // destroyed further down.
        stopping_ = true;
        ticker_->cancel();
        for (auto& [name, u] : units_)
            u->relayTimer.cancel();
        // The offline availability first, acknowledged (or after 2 s),
        // then the DISCONNECT: a clean one does not trigger the will.
        auto timer = std::make_shared<asio::steady_timer>(home_);
        // Stored before the publish, so that it is in place when the acknowledgement arrives. It
        // also shares ownership of the timer, which has no other lasting owner.
        afterOffline_ = [this, &done, timer] {
            timer->cancel();
            mqtt_->disconnect([&done] { done.set_value(); });
        };
        if (publish(config_.names.bridgeAvailability(), "offline", 1, true, &stopMid_)) {
            timer->expires_after(std::chrono::seconds(2));
            timer->async_wait([this](const ErrorCode& ec) {
                if (!ec && afterOffline_)
                    std::exchange(afterOffline_, {})();
            });
        } else {
            // The publish was not accepted, so there is no acknowledgement to wait for: go
            // straight to the disconnect.
            std::exchange(afterOffline_, {})();
        }
    });
    done.get_future().wait();
    // The order matters: the pool closes while the loops still run, the client is destroyed on
    // home_ because its handlers run there, and only then do the loops stop.
    pool_.close();
    loops_.runOn(home_, [this] {
        logTimer_->cancel();
        mqtt_.reset();
    });
    loops_.stop();
    log_.line(LogLevel::Info, "stopped");
    log_.flushAll();
}

}  // namespace talvex::mqtt
