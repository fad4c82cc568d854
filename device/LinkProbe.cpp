/*
 * Runs the probe's thread: construction opens a wake-up descriptor and starts run(), which lets a
 * private engine drive a private link, look after look. A look that leaves no pause behind counts
 * as answered and ends the loop. The atomics timeout_ and ended_ carry data between the caller and
 * the thread, and the stop source with the descriptor ends it early.
 */
#include "device/LinkProbe.h"


#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>

namespace talvex {

LinkProbe::LinkProbe(std::string host, std::uint16_t port, qint32 timeOutMs, Resolver resolver, Pause pause,
                     ThreadStarter startThread, std::chrono::milliseconds firstPause)
    : host_(std::move(host)),
      port_(port),
      resolver_(std::move(resolver)),
      pause_(pause ? std::move(pause) : Pause(&LinkProbe::defaultPause)),
      startThread_(std::move(startThread)),
      firstPause_(firstPause),
      timeout_(timeOutMs) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ended_ = true;
        return;
    }
    try {
        thread_ = talvex::startThread(startThread_, [this] {
            try {
                run(stop_.get_token());
            } catch (const std::exception&) {  // no memory, a pause that failed
                ended_ = true;
            }
        });
    } catch (const std::exception&) {  // std::system_error: no thread now
        ended_ = true;
    }
}

LinkProbe::~LinkProbe() {
    // The join comes before the close because the stop callback and the waits in run() use
    // wakeFd_. After a failed start there is no thread to join.
    if (thread_.joinable()) {
        stop_.request_stop();
        thread_.join();
    }
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void LinkProbe::run(std::stop_token stop) {
    // Every wait of a look and of the pause watches the wake-up descriptor.
    const std::stop_callback onStop(stop, [this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    });
    LinkEngine engine(timeout_.load(), pause_);
    const ModbusLink::Peer peer{host_, port_, resolver_, startThread_};
    std::optional<std::chrono::milliseconds> pause;
    if (firstPause_.count() > 0)
        waitFor(wakeFd_, POLLIN, LinkClock::now() + firstPause_);
    const auto onLook = [&](const LinkEngine::Action& a) {
        if (a.kind == LinkEngine::Action::Kind::Look)
            pause = a.pause;
    };
    while (!stop.stop_requested()) {
        engine.setTimeout(timeout_.load());
        pause.reset();
        // With a TimeOut of 0 or less no look is made; the loop only pauses and reads the setting
        // again.
        if (timeout_.load() > 0) {
            engine.look(LinkClock::now());
            link_.drive(engine, peer, onLook, wakeFd_, stop);
            // onLook fills the pause only when the engine asks for another look, so an empty one
            // without a stop means the unit answered.
            if (!stop.stop_requested() && !pause) {
                ended_ = true;  // answered
                return;
            }
        }
        waitFor(wakeFd_, POLLIN, LinkClock::now() + (pause ? *pause : pause_(timeout_.load())));
    }
}

}  // namespace talvex
