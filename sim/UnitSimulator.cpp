#include "UnitSimulator.h"

#include "RegisterMap.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvex {

namespace rm = regmap;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int HeaderLength = 7;  // MBAP header including the unit identifier
constexpr int MaxAdu = MODBUS_TCP_MAX_ADU_LENGTH;

std::string describe(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ':' + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return '[' + std::string(host) + "]:" + std::to_string(port);
}

std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

const char* faultName(SimFault::Kind k) {
    switch (k) {
    case SimFault::Kind::None: return "none";
    case SimFault::Kind::NoAnswer: return "no answer";
    case SimFault::Kind::LateAnswer: return "late answer";
    case SimFault::Kind::DropMidAnswer: return "drop mid-answer";
    case SimFault::Kind::Malformed: return "malformed";
    case SimFault::Kind::WrongTransactionId: return "wrong transaction id";
    case SimFault::Kind::Busy: return "busy";
    case SimFault::Kind::Exception: return "exception";
    case SimFault::Kind::CloseAfterAnswer: return "close after answer";
    case SimFault::Kind::CloseWithoutAnswer: return "close without answer";
    case SimFault::Kind::Rewrite: return "rewrite";
    }
    return "?";
}

// Waits until `fd` is readable or `wake` fires; false on wake or error.
bool waitReadable(int fd, int wake, int timeoutMs = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int rc = poll(fds, 2, timeoutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 || (fds[1].revents & POLLIN))
            return false;
        return true;
    }
}

// Reads exactly n bytes; false on end of stream, error or wake.
bool readExact(int fd, int wake, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd, wake))
            return false;
        const ssize_t rc = recv(fd, buf + got, n - got, 0);
        if (rc < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (rc <= 0)
            return false;
        got += std::size_t(rc);
    }
    return true;
}

bool sendAll(int fd, const std::uint8_t* buf, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t rc = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        sent += std::size_t(rc);
    }
    return true;
}

}  // namespace

struct UnitSimulator::Impl {
    SimOptions opt;

    // Unit state, under m.
    mutable std::mutex m;
    modbus_mapping_t* map = nullptr;  // coils and holding registers live here
    std::array<std::optional<bool>, 4> contacts;
    std::array<std::optional<std::int32_t>, 8> analog;
    bool analogValid = true;
    std::optional<std::uint16_t> status;
    Clock::time_point started = Clock::now();
    Clock::time_point calibrationEnd{};
    int calibrationMs = 2000;
    int delayMs = 0;
    SimFault fault;

    std::atomic<std::uint64_t> transactions{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> open{0};

    // Server.
    sockaddr_storage bindAddr{};
    socklen_t bindLen = 0;
    std::uint16_t boundPort = 0;
    std::string boundText;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};  // written once at stop; never drained
    int ctlPipe[2] = {-1, -1};   // wakes the accept thread for a refuse change
    std::thread acceptThread;
    bool running = false;

    std::mutex ctlM;
    std::condition_variable ctlCv;
    bool refuseWanted = false;
    std::uint64_t ctlRequested = 0, ctlApplied = 0;

    struct Client {
        std::thread thread;
        int fd = -1;
        std::string peer;
        bool done = false;  // under clientsM
    };
    std::mutex clientsM;
    std::list<std::unique_ptr<Client>> clients;

    void log(const std::string& line) const {
        if (opt.log)
            opt.log(line);
    }

    bool calibratingAt(Clock::time_point now) const { return now < calibrationEnd; }

    bool contactAt(int ch, Clock::time_point now) const {
        if (contacts[ch])
            return *contacts[ch];
        // Each contact toggles at its own pace, Ch.1 every 2 s, Ch.2 every 3 s...
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
        return (ms / (2000 + 1000 * ch)) % 2 == 1;
    }

    std::int32_t analogAt(int ch, Clock::time_point now) const {
        const int code = std::int16_t(map->tab_registers[rm::ChannelCodeFirst + ch]);
        if (code == -1)
            return 0;
        if (analog[ch])
            return *analog[ch];
        // A slow sine per channel (periods of 40 s and more), inside the range.
        const double t = std::chrono::duration<double>(now - started).count();
        const double s = std::sin(2.0 * std::numbers::pi * t / (40.0 + 5.0 * ch) + ch * std::numbers::pi / 4.0);
        const double lo = rm::rangeMinMicrovolts(code), hi = rm::RangeMaxMicrovolts;
        const double mid = (lo + hi) / 2.0, amp = (hi - lo) / 2.0 * 0.8;
        return static_cast<std::int32_t>(std::lround(mid + amp * s));
    }

    void refreshInputs(Clock::time_point now) {
        auto* ir = map->tab_input_registers;
        for (int ch = 0; ch < rm::AnalogChannels; ++ch)
            rm::putInt32(ir + rm::AnalogFirst + 2 * ch, analogAt(ch, now));
        std::uint16_t di = 0, relays = 0;
        for (int ch = 0; ch < rm::ContactChannels; ++ch) {
            const bool on = contactAt(ch, now);
            map->tab_input_bits[rm::ContactFirst + ch] = on;
            di |= std::uint16_t(on) << ch;
        }
        for (int ch = 0; ch < rm::RelayChannels; ++ch)
            relays |= std::uint16_t(map->tab_bits[rm::RelayFirst + ch] ? 1 : 0) << ch;
        const bool cal = calibratingAt(now);
        ir[rm::ContactInputs] = di;
        ir[rm::RelayOutputs] = relays;
        ir[rm::Status] = std::uint16_t((analogValid && !cal ? rm::StatusAnalogValid : 0) |
                                       (cal ? rm::StatusCalibrating : 0));
        if (status)
            ir[rm::Status] = *status;
    }

    void putInfo(int n, const std::string& text) {
        rm::putText(map->tab_input_registers + rm::InfoFirst + rm::InfoTextRegisters * (n - 1), text);
    }

    // Checks what modbus_reply does not know about: the PDU's size, the gap
    // in the input registers, and the values of holding-register writes.
    // Returns the exception code to answer, or 0 to let modbus_reply answer.
    int validate(const std::uint8_t* req, int len, Clock::time_point now) {
        const std::uint8_t* pdu = req + HeaderLength;
        const int pduLen = len - HeaderLength;
        const int fc = pdu[0];
        const int unit = req[HeaderLength - 1];
        if (unit != rm::UnitId && unit != 0xFF)
            return 0x0B;  // gateway: target device failed to respond
        auto u16 = [&](int i) { return (pdu[i] << 8) | pdu[i + 1]; };
        const bool cal = calibratingAt(now);
        auto checkHolding = [&](int addr, int value) {
            if (addr >= rm::ChannelCodeFirst && addr < rm::ChannelCodeFirst + rm::AnalogChannels) {
                if (cal)
                    return rm::ExceptionBusy;
                return rm::isValidChannelCode(std::int16_t(value)) ? 0 : rm::ExceptionIllegalValue;
            }
            if (addr == rm::CommandRegister) {
                if (cal)
                    return rm::ExceptionBusy;
                return value == rm::CommandCalibrate ? 0 : rm::ExceptionIllegalValue;
            }
            return 0;  // outside the table: modbus_reply answers 02
        };
        switch (fc) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
            return pduLen == 5 ? 0 : rm::ExceptionIllegalValue;
        case MODBUS_FC_READ_INPUT_REGISTERS: {
            if (pduLen != 5)
                return rm::ExceptionIllegalValue;
            const int addr = u16(1), nb = u16(3);
            if (nb < 1 || nb > MODBUS_MAX_READ_REGISTERS)
                return rm::ExceptionIllegalValue;
            const int end = addr + nb;
            const bool inImage = addr >= rm::ImageFirst && end <= rm::ImageFirst + rm::ImageCount;
            const bool inInfo = addr >= rm::InfoFirst && end <= rm::InputRegisterEnd;
            return inImage || inInfo ? 0 : rm::ExceptionIllegalAddress;
        }
        case MODBUS_FC_WRITE_SINGLE_COIL:
            return pduLen == 5 ? 0 : rm::ExceptionIllegalValue;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return pduLen == 5 ? checkHolding(u16(1), u16(3)) : rm::ExceptionIllegalValue;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            return pduLen >= 6 && pduLen == 6 + pdu[5] ? 0 : rm::ExceptionIllegalValue;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
            if (pduLen < 6 || pduLen != 6 + pdu[5])
                return rm::ExceptionIllegalValue;
            const int addr = u16(1), nb = u16(3);
            if (nb < 1 || nb > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != 2 * nb)
                return rm::ExceptionIllegalValue;
            if (addr + nb > rm::HoldingCount)
                return rm::ExceptionIllegalAddress;
            int busy = 0, bad = 0;
            for (int i = 0; i < nb; ++i) {
                const int e = checkHolding(addr + i, u16(6 + 2 * i));
                if (e == rm::ExceptionBusy)
                    busy = e;
                else if (e)
                    bad = e;
            }
            return busy ? busy : bad;
        }
        case MODBUS_FC_REPORT_SLAVE_ID:
            return pduLen == 1 ? 0 : rm::ExceptionIllegalValue;
        default:
            return rm::ExceptionIllegalFunction;
        }
    }

    // After modbus_reply carried out a write: start the calibration the
    // command asked for, and keep the command register reading 0.
    void afterWrite(const std::uint8_t* req, Clock::time_point now) {
        const std::uint8_t* pdu = req + HeaderLength;
        const int fc = pdu[0];
        if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
            return;
        const int addr = (pdu[1] << 8) | pdu[2];
        const int nb = fc == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : ((pdu[3] << 8) | pdu[4]);
        if (addr <= rm::CommandRegister && rm::CommandRegister < addr + nb) {
            calibrationEnd = now + std::chrono::milliseconds(calibrationMs);
            map->tab_registers[rm::CommandRegister] = 0;
        }
    }

    // Does one request; returns the answer's bytes (possibly mangled by a
    // fault) and what to do with them.
    struct Outcome {
        std::vector<std::uint8_t> bytes;
        int waitMs = 0;
        bool answer = true;
        bool dropAfterPart = false;  // close the link after the bytes, if any
        std::string note;
    };

    Outcome handle(modbus_t* builder, int captureFd, const std::uint8_t* req, int len) {
        Outcome out;
        std::lock_guard lock(m);
        const auto now = Clock::now();
        out.waitMs = delayMs;
        const int fc = req[HeaderLength];

        SimFault::Kind kind = SimFault::Kind::None;
        if (fault.kind != SimFault::Kind::None && fault.times != 0 &&
            (fault.functionCode == 0 || fault.functionCode == fc)) {
            kind = fault.kind;
            if (fault.times > 0 && --fault.times == 0)
                fault.kind = SimFault::Kind::None;
        }

        if (kind == SimFault::Kind::CloseWithoutAnswer) {
            out.answer = false;
            out.dropAfterPart = true;
            out.note = std::string("[fault: ") + faultName(kind) + "]";
            return out;
        }

        int rc;
        int exception = 0;
        if (kind == SimFault::Kind::Busy)
            exception = rm::ExceptionBusy;
        else if (kind == SimFault::Kind::Exception)
            exception = fault.exceptionCode;
        else
            exception = validate(req, len, now);
        if (exception) {
            rc = modbus_reply_exception(builder, req, unsigned(exception));
            out.note = "exception " + hex2(exception);
        } else {
            refreshInputs(now);
            rc = modbus_reply(builder, req, len, map);
            afterWrite(req, now);
            out.note = "ok";
        }
        if (rc <= 0) {
            out.answer = false;
            out.note = "no answer built";
            return out;
        }
        out.bytes.resize(std::size_t(rc));
        std::size_t got = 0;
        while (got < out.bytes.size()) {
            const ssize_t n = recv(captureFd, out.bytes.data() + got, out.bytes.size() - got, 0);
            if (n <= 0) {
                out.answer = false;
                return out;
            }
            got += std::size_t(n);
        }

        auto& b = out.bytes;
        switch (kind) {
        case SimFault::Kind::NoAnswer:
            out.answer = false;
            break;
        case SimFault::Kind::LateAnswer:
            out.waitMs += fault.lateMs;
            break;
        case SimFault::Kind::DropMidAnswer:
            b.resize(std::max<std::size_t>(1, b.size() / 2));
            out.dropAfterPart = true;
            break;
        case SimFault::Kind::Malformed:
            if ((fc == MODBUS_FC_READ_COILS || fc == MODBUS_FC_READ_DISCRETE_INPUTS ||
                 fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) &&
                !(b[HeaderLength] & 0x80) && b[HeaderLength + 1] >= 1) {
                // A byte count one short of what was asked, with the frame
                // consistent with it.
                b[HeaderLength + 1] -= 1;
                b.pop_back();
                const int mbapLen = int(b.size()) - 6;
                b[4] = std::uint8_t(mbapLen >> 8);
                b[5] = std::uint8_t(mbapLen);
            } else {
                b[2] = 0x01;  // protocol identifier other than 0
                b[3] = 0x01;
            }
            break;
        case SimFault::Kind::CloseAfterAnswer:
            out.dropAfterPart = true;
            break;
        case SimFault::Kind::Rewrite:
            if (fault.rewrite)
                fault.rewrite(b);
            break;
        case SimFault::Kind::WrongTransactionId: {
            const int tid = ((b[0] << 8) | b[1]) + 1;
            b[0] = std::uint8_t(tid >> 8);
            b[1] = std::uint8_t(tid);
            break;
        }
        default:
            break;
        }
        if (kind != SimFault::Kind::None)
            out.note += std::string(" [fault: ") + faultName(kind) + "]";
        return out;
    }

    // Sleeps ms unless the simulator stops meanwhile.
    bool pause(int ms) const {
        if (ms <= 0)
            return true;
        pollfd p{stopPipe[0], POLLIN, 0};
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return true;
            const int rc = poll(&p, 1, int(left));
            if (rc > 0)
                return false;
        }
    }

    void serve(Client* c) {
        int pair[2] = {-1, -1};
        modbus_t* builder = modbus_new_tcp_pi("::", "502");
        if (builder && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            modbus_set_socket(builder, pair[0]);
            // modbus_reply sleeps the response timeout before some exceptions.
            modbus_set_response_timeout(builder, 0, 1);
            std::uint8_t req[MaxAdu];
            for (;;) {
                if (!readExact(c->fd, stopPipe[0], req, HeaderLength))
                    break;
                const int protocol = (req[2] << 8) | req[3];
                const int length = (req[4] << 8) | req[5];
                if (protocol != 0 || length < 2 || length > MaxAdu - 6) {
                    log(c->peer + " malformed request header, closing");
                    break;
                }
                if (!readExact(c->fd, stopPipe[0], req + HeaderLength, std::size_t(length - 1)))
                    break;
                const int len = 6 + length;
                ++transactions;
                Outcome out = handle(builder, pair[1], req, len);
                if (opt.verbose) {
                    const std::uint8_t* pdu = req + HeaderLength;
                    std::string line = c->peer + " tid " + std::to_string((req[0] << 8) | req[1]) + " fc " +
                                       hex2(pdu[0]);
                    if (len >= HeaderLength + 5)
                        line += " addr " + std::to_string((pdu[1] << 8) | pdu[2]) + " n/value " +
                                std::to_string((pdu[3] << 8) | pdu[4]);
                    log(line + " -> " + out.note);
                }
                if (!pause(out.waitMs))
                    break;
                if (!out.answer) {
                    if (out.dropAfterPart)
                        break;
                    continue;
                }
                const bool sent = sendAll(c->fd, out.bytes.data(), out.bytes.size());
                if (!sent || out.dropAfterPart)
                    break;
            }
        }
        if (pair[0] >= 0)
            close(pair[0]);
        if (pair[1] >= 0)
            close(pair[1]);
        if (builder)
            modbus_free(builder);
        std::lock_guard lock(clientsM);
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
        c->done = true;
        --open;
        log("closed " + c->peer);
    }

    int openListener(std::string* error) {
        const int fd = socket(bindAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = std::strerror(errno);
            return -1;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&bindAddr), bindLen) != 0 || listen(fd, 16) != 0) {
            *error = std::strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }

    void reapLocked() {
        for (auto it = clients.begin(); it != clients.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[3] = {{stopPipe[0], POLLIN, 0}, {ctlPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
            const int rc = poll(fds, listenFd >= 0 ? 3 : 2, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (fds[0].revents & POLLIN))
                break;
            if (fds[1].revents & POLLIN) {
                char buf[16];
                (void)!read(ctlPipe[0], buf, sizeof buf);
                std::lock_guard lock(ctlM);
                if (refuseWanted && listenFd >= 0) {
                    close(listenFd);
                    listenFd = -1;
                    log("refusing connections");
                } else if (!refuseWanted && listenFd < 0) {
                    std::string error;
                    listenFd = openListener(&error);
                    log(listenFd >= 0 ? "accepting connections again" : "cannot listen again: " + error);
                }
                ctlApplied = ctlRequested;
                ctlCv.notify_all();
                continue;
            }
            if (listenFd < 0 || !(fds[2].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(clientsM);
            reapLocked();
            auto c = std::make_unique<Client>();
            c->fd = fd;
            c->peer = describe(reinterpret_cast<sockaddr*>(&peer));
            ++accepted;
            ++open;
            log("connection from " + c->peer);
            Client* raw = c.get();
            c->thread = std::thread([this, raw] { serve(raw); });
            clients.push_back(std::move(c));
        }
    }
};

UnitSimulator::UnitSimulator(SimOptions options) : d(std::make_unique<Impl>()) {
    d->opt = std::move(options);
    d->map = modbus_mapping_new_start_address(0, rm::RelayChannels, 0, rm::ContactChannels, 0, rm::HoldingCount, 0,
                                              rm::InputRegisterEnd);
    if (!d->map)
        throw std::runtime_error("cannot allocate the register map");
    d->contacts = d->opt.contacts;
    d->analog = d->opt.analog;
    d->calibrationMs = d->opt.calibrationMs;
    d->delayMs = d->opt.delayMs;
    d->fault = d->opt.fault;
    d->refuseWanted = d->opt.refuseConnections;
    for (int n = 1; n <= rm::InfoTexts; ++n)
        d->putInfo(n, d->opt.info[std::size_t(n - 1)]);
}

UnitSimulator::~UnitSimulator() {
    stop();
    modbus_mapping_free(d->map);
}

void UnitSimulator::start() {
    if (d->running)
        return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(d->opt.port);
    const int gai = getaddrinfo(d->opt.listenAddress.c_str(), service.c_str(), &hints, &res);
    if (gai != 0 || !res)
        throw std::runtime_error("cannot resolve " + d->opt.listenAddress + ": " + gai_strerror(gai));
    std::memcpy(&d->bindAddr, res->ai_addr, res->ai_addrlen);
    d->bindLen = res->ai_addrlen;
    freeaddrinfo(res);

    std::string error;
    d->listenFd = d->openListener(&error);
    if (d->listenFd < 0)
        throw std::runtime_error("cannot listen on " + d->opt.listenAddress + ":" + service + ": " + error);
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    // Later re-listens (after refusing) take the same port.
    std::memcpy(&d->bindAddr, &bound, boundLen);
    d->bindLen = boundLen;
    d->boundText = describe(reinterpret_cast<sockaddr*>(&bound));
    d->boundPort = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (pipe2(d->stopPipe, O_CLOEXEC) != 0 || pipe2(d->ctlPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create a pipe");
    if (d->refuseWanted) {
        close(d->listenFd);
        d->listenFd = -1;
    }
    d->started = Clock::now();
    d->running = true;
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
}

void UnitSimulator::stop() {
    if (!d->running)
        return;
    d->running = false;
    (void)!write(d->stopPipe[1], "x", 1);
    d->acceptThread.join();
    {
        std::lock_guard lock(d->clientsM);
        for (auto& c : d->clients)
            if (!c->done)
                shutdown(c->fd, SHUT_RDWR);
    }
    // The client threads take clientsM when they end; join them outside it.
    std::list<std::unique_ptr<Impl::Client>> clients;
    {
        std::lock_guard lock(d->clientsM);
        clients.swap(d->clients);
    }
    for (auto& c : clients)
        c->thread.join();
    if (d->listenFd >= 0)
        close(d->listenFd);
    d->listenFd = -1;
    for (int* p : {d->stopPipe, d->ctlPipe}) {
        close(p[0]);
        close(p[1]);
        p[0] = p[1] = -1;
    }
}

std::uint16_t UnitSimulator::port() const { return d->boundPort; }
std::string UnitSimulator::address() const { return d->boundText; }

bool UnitSimulator::relay(int ch) const {
    std::lock_guard lock(d->m);
    return d->map->tab_bits[rm::RelayFirst + ch] != 0;
}

void UnitSimulator::setRelay(int ch, bool on) {
    std::lock_guard lock(d->m);
    d->map->tab_bits[rm::RelayFirst + ch] = on ? 1 : 0;
}

std::int16_t UnitSimulator::channelCode(int ch) const {
    std::lock_guard lock(d->m);
    return std::int16_t(d->map->tab_registers[rm::ChannelCodeFirst + ch]);
}

void UnitSimulator::setChannelCode(int ch, std::int16_t code) {
    std::lock_guard lock(d->m);
    d->map->tab_registers[rm::ChannelCodeFirst + ch] = std::uint16_t(code);
}

void UnitSimulator::setContactInput(int ch, std::optional<bool> on) {
    std::lock_guard lock(d->m);
    d->contacts[std::size_t(ch)] = on;
}

bool UnitSimulator::contactInput(int ch) const {
    std::lock_guard lock(d->m);
    return d->contactAt(ch, Clock::now());
}

void UnitSimulator::setAnalogValue(int ch, std::optional<std::int32_t> microvolts) {
    std::lock_guard lock(d->m);
    d->analog[std::size_t(ch)] = microvolts;
}

std::int32_t UnitSimulator::analogValue(int ch) const {
    std::lock_guard lock(d->m);
    return d->analogAt(ch, Clock::now());
}

void UnitSimulator::setAnalogValid(bool valid) {
    std::lock_guard lock(d->m);
    d->analogValid = valid;
}

void UnitSimulator::setStatus(std::optional<std::uint16_t> status) {
    std::lock_guard lock(d->m);
    d->status = status;
}

bool UnitSimulator::calibrating() const {
    std::lock_guard lock(d->m);
    return d->calibratingAt(Clock::now());
}

void UnitSimulator::startCalibration() {
    std::lock_guard lock(d->m);
    d->calibrationEnd = Clock::now() + std::chrono::milliseconds(d->calibrationMs);
}

void UnitSimulator::setCalibrationMs(int ms) {
    std::lock_guard lock(d->m);
    d->calibrationMs = ms;
}

void UnitSimulator::setInfo(int n, const std::string& text) {
    std::lock_guard lock(d->m);
    d->putInfo(n, text);
}

void UnitSimulator::setDelayMs(int ms) {
    std::lock_guard lock(d->m);
    d->delayMs = ms;
}

void UnitSimulator::setFault(const SimFault& fault) {
    std::lock_guard lock(d->m);
    d->fault = fault;
}

void UnitSimulator::clearFault() { setFault({}); }

void UnitSimulator::setRefuseConnections(bool refuse) {
    std::unique_lock lock(d->ctlM);
    d->refuseWanted = refuse;
    if (!d->running)
        return;
    const std::uint64_t ticket = ++d->ctlRequested;
    (void)!write(d->ctlPipe[1], "r", 1);
    d->ctlCv.wait_for(lock, std::chrono::seconds(5), [&] { return d->ctlApplied >= ticket; });
}

void UnitSimulator::dropConnections() {
    std::lock_guard lock(d->clientsM);
    for (auto& c : d->clients)
        if (!c->done)
            shutdown(c->fd, SHUT_RDWR);
}

std::uint64_t UnitSimulator::transactions() const { return d->transactions; }
int UnitSimulator::connections() const { return d->open; }
std::uint64_t UnitSimulator::connectionsAccepted() const { return d->accepted; }

void UnitSimulator::resetCounters() {
    d->transactions = 0;
    d->accepted = 0;
}

}  // namespace talvex
