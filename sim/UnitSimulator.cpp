/*
 * Wires a register model, a fault injector and a network server into one simulator. The
 * constructor fills the model, delay and fault from the options, then gives the server a handler
 * that answers from them; start() only opens the network side. Requests arrive on the server's
 * client threads, while the public methods change the same model, faults and delay from the
 * caller's thread, so a change shows in later answers without a restart. Connection matters and
 * counters go straight to the server.
 */
#include "sim/UnitSimulator.h"

#include "sim/FaultInjection.h"
#include "sim/RegisterModel.h"
#include "sim/SimServer.h"

#include <atomic>

namespace talvex {

// The server is declared last so that it is destroyed first: its handler uses the three members
// above it.
struct UnitSimulator::Impl {
    RegisterModel model;
    FaultInjector faults;
    // Atomic because setDelayMs() may write it while client threads read it for their requests.
    std::atomic<int> delayMs{0};
    std::unique_ptr<SimServer> server;
};

UnitSimulator::UnitSimulator(SimOptions options) : d(std::make_unique<Impl>()) {
    for (int ch = 0; ch < 8; ++ch)
        d->model.setAnalogValue(ch, options.analog[std::size_t(ch)]);
    for (int ch = 0; ch < 4; ++ch)
        d->model.setContactInput(ch, options.contacts[std::size_t(ch)]);
    d->model.setCalibrationMs(options.calibrationMs);
    // Texts are numbered from 1 but stored from 0: text 6 comes from info[5].
    for (int n = 1; n <= 6; ++n)
        d->model.setInfo(n, options.info[std::size_t(n - 1)]);
    d->delayMs = options.delayMs;
    d->faults.set(options.fault);

    ServerOptions so;
    so.listenAddress = std::move(options.listenAddress);
    so.port = options.port;
    so.maxClients = options.maxClients;
    so.idleTimeoutMs = options.idleTimeoutMs;
    so.refuseConnections = options.refuseConnections;
    so.verbose = options.verbose;
    so.log = std::move(options.log);
    so.logClock = options.logClock;
    so.startThread = std::move(options.startThread);
    // The handler keeps a plain pointer to the heap-allocated Impl, which stays at one address
    // until the simulator is destroyed.
    Impl* impl = d.get();
    d->server = std::make_unique<SimServer>(std::move(so), [impl](std::span<const std::uint8_t> request) {
        SimReply reply = handleRequest(impl->model, impl->faults, request);
        // Added to the wait the reply already carries, not put in its place: a reply asking for
        // 300 ms with a delay of 200 goes out after 500.
        reply.waitMs += impl->delayMs;
        return reply;
    });
}

// Joins the client threads while the Impl their handler points to is still whole.
UnitSimulator::~UnitSimulator() { stop(); }

void UnitSimulator::start() {
    // Before the server starts, so that no request is answered by the clock as it stood earlier.
    d->model.restartClock();
    d->server->start();
}

void UnitSimulator::stop() { d->server->stop(); }

std::uint16_t UnitSimulator::port() const { return d->server->port(); }
std::string UnitSimulator::address() const { return d->server->address(); }

bool UnitSimulator::relay(int ch) const { return d->model.relay(ch); }
void UnitSimulator::setRelay(int ch, bool on) { d->model.setRelay(ch, on); }
std::int16_t UnitSimulator::channelCode(int ch) const { return d->model.channelCode(ch); }
void UnitSimulator::setChannelCode(int ch, std::int16_t code) { d->model.setChannelCode(ch, code); }
void UnitSimulator::setContactInput(int ch, std::optional<bool> on) { d->model.setContactInput(ch, on); }
bool UnitSimulator::contactInput(int ch) const { return d->model.contactInput(ch); }
void UnitSimulator::setAnalogValue(int ch, std::optional<std::int32_t> microvolts) {
    d->model.setAnalogValue(ch, microvolts);
}
std::int32_t UnitSimulator::analogValue(int ch) const { return d->model.analogValue(ch); }
void UnitSimulator::setAnalogValid(bool valid) { d->model.setAnalogValid(valid); }
void UnitSimulator::setStatus(std::optional<std::uint16_t> status) { d->model.setStatus(status); }
bool UnitSimulator::calibrating() const { return d->model.calibrating(); }
void UnitSimulator::startCalibration() { d->model.startCalibration(); }
void UnitSimulator::setCalibrationMs(int ms) { d->model.setCalibrationMs(ms); }
void UnitSimulator::setInfo(int n, const std::string& text) { d->model.setInfo(n, text); }
void UnitSimulator::setDelayMs(int ms) { d->delayMs = ms; }

void UnitSimulator::setFault(const SimFault& fault) { d->faults.set(fault); }
// A default-constructed SimFault replaces the current one, the same value SimOptions starts with.
void UnitSimulator::clearFault() { setFault({}); }
void UnitSimulator::setRefuseConnections(bool refuse) { d->server->setRefuseConnections(refuse); }
void UnitSimulator::dropConnections() { d->server->dropConnections(); }

std::uint64_t UnitSimulator::transactions() const { return d->server->transactions(); }
int UnitSimulator::connections() const { return d->server->connections(); }
std::uint64_t UnitSimulator::connectionsAccepted() const { return d->server->connectionsAccepted(); }
std::uint64_t UnitSimulator::connectionsRefused() const { return d->server->connectionsRefused(); }
void UnitSimulator::resetCounters() { d->server->resetCounters(); }

}  // namespace talvex
