#include "device/LinkProbe.h"

#include "modbus/RegisterMap.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace talvex {

std::chrono::milliseconds LinkProbe::defaultPause(qint32 timeOutMs) {
    return std::chrono::milliseconds(std::clamp<qint64>(timeOutMs, 1000, 5000));
}

LinkProbe::LinkProbe(std::string host, std::uint16_t port, qint32 timeOutMs, Resolver resolver, Pause pause,
                     ThreadStarter startThread)
    : host_(std::move(host)),
      port_(port),
      resolver_(std::move(resolver)),
      pause_(pause ? std::move(pause) : Pause(&LinkProbe::defaultPause)),
      startThread_(std::move(startThread)),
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
    if (thread_.joinable()) {
        stop_.request_stop();
        thread_.join();
    }
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void LinkProbe::run(std::stop_token stop) {
    // Every wait of a try and of the pause watches the wake-up descriptor.
    const std::stop_callback onStop(stop, [this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
        const qint32 timeOut = timeout_.load();
        if (tryOnce(timeOut, stop)) {
            ended_ = true;
            return;
        }
        waitFor(wakeFd_, POLLIN, LinkClock::now() + pause_(timeOut));
    }
}

bool LinkProbe::tryOnce(qint32 timeOutMs, const std::stop_token& stop) {
    if (timeOutMs <= 0)
        return false;
    const auto deadline = LinkClock::now() + std::chrono::milliseconds(timeOutMs);
    if (link_.open(host_, port_, resolver_, startThread_, deadline, wakeFd_, stop) != ModbusLink::Opened::Connected)
        return false;
    const ModbusLink::Exchange e =
        link_.exchange(ModbusRequest::readInputRegisters(regmap::UnitId, regmap::Status, 1), deadline, wakeFd_);
    link_.close();
    return !stop.stop_requested() && e.outcome == ModbusLink::Exchange::Outcome::Answered &&
           e.answer.kind != ModbusAnswer::Kind::Malformed;
}

}  // namespace talvex
