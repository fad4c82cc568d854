#include "device/LinkProbe.h"

#include "device/RegisterMap.h"

#include <modbus/modbus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvex {

std::chrono::milliseconds LinkProbe::defaultPause(qint32 timeOutMs) {
    return std::chrono::milliseconds(std::clamp<qint64>(timeOutMs, 1000, 5000));
}

LinkProbe::LinkProbe(std::string host, std::uint16_t port, qint32 timeOutMs, Resolver resolver, Pause pause)
    : host_(std::move(host)),
      port_(port),
      resolver_(std::move(resolver)),
      pause_(pause ? std::move(pause) : Pause(&LinkProbe::defaultPause)),
      timeout_(timeOutMs) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // As in the control: the socket is connected here and handed over.
    ctx_ = modbus_new_tcp_pi("::", "502");
    if (wakeFd_ < 0 || !ctx_) {
        // Cannot probe: let the caller's next call try for itself.
        answered_ = true;
        return;
    }
    modbus_set_slave(ctx_, regmap::UnitId);
    modbus_set_byte_timeout(ctx_, 0, 0);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LinkProbe::~LinkProbe() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (ctx_)
        modbus_free(ctx_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void LinkProbe::wake() {
    std::lock_guard lock(socketMutex_);
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    // Ends libmodbus's wait for the answer: the socket reads end of stream.
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
}

void LinkProbe::run(std::stop_token stop) {
    const std::stop_callback onStop(stop, [this] { wake(); });
    while (!stop.stop_requested()) {
        const qint32 timeOut = timeout_.load();
        if (tryOnce(timeOut, stop)) {
            answered_ = true;
            return;
        }
        const auto until = LinkClock::now() + pause_(timeOut);
        pollfd p{wakeFd_, POLLIN, 0};
        while (!stop.stop_requested()) {
            if (poll(&p, 1, remainingMs(until)) >= 0 || errno != EINTR)
                break;
        }
    }
}

bool LinkProbe::tryOnce(qint32 timeOutMs, const std::stop_token& stop) {
    if (timeOutMs <= 0)
        return false;
    const auto deadline = LinkClock::now() + std::chrono::milliseconds(timeOutMs);
    const Lookup found = lookUp(host_, port_, resolver_, deadline, stop);
    if (found.outcome != Lookup::Outcome::Found)
        return false;
    const Connection c = connectFirst(found.addresses, deadline, wakeFd_);
    if (c.fd < 0)
        return false;
    {
        std::lock_guard lock(socketMutex_);
        if (stopping_) {
            close(c.fd);
            return false;
        }
        socket_ = c.fd;
    }
    modbus_set_socket(ctx_, c.fd);
    const int left = std::max(1, remainingMs(deadline));
    modbus_set_response_timeout(ctx_, quint32(left / 1000), quint32(left % 1000) * 1000u);
    quint16 status = 0;
    errno = 0;
    const int rc = modbus_read_input_registers(ctx_, regmap::Status, 1, &status);
    const int error = errno;
    {
        std::lock_guard lock(socketMutex_);
        socket_ = -1;
    }
    modbus_set_socket(ctx_, -1);
    close(c.fd);
    if (stop.stop_requested())
        return false;
    return rc == 1 || (rc < 0 && error > MODBUS_ENOBASE && error <= EMBXGTAR);
}

}  // namespace talvex
