#pragma once

// A plant of simulated units in one process, for tests and demos of
// whatever watches many units: unit K (1 to N) listens on the first port
// plus K - 1, with registers, faults and texts of its own. A few event-loop
// threads (epoll, non-blocking sockets) serve every listener and every
// connection, and timers hold delayed answers, so the threads stay fixed
// and the descriptors are one per unit plus one per connection, however
// many units there are.
//
//     talvex::PlantOptions o;
//     o.unit.port = 0;               // a free block of ports
//     o.units = 10;
//     o.hungUnits = {3, 7};
//     talvex::PlantServer plant(o);
//     plant.start();                 // units 1-10 on plant.port(1) ... plant.port(10)
//     plant.model(2).setRelay(0, true);
//
// Every member is thread-safe once start() has returned.

#include "sim/FaultInjection.h"
#include "sim/RegisterModel.h"
#include "sim/UnitSimulator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

struct PlantOptions {
    // What every unit starts from (see plantUnitOptions): listenAddress, and
    // port as the first unit's (0: the first of a free block of `units`
    // consecutive ports); values, texts, delay, fault, and the connection
    // policy one unit has (sim/ConnectionPolicy.h): maxClients (per unit),
    // idleTimeoutMs, verbose, log and logClock. refuseConnections and
    // startThread are not used.
    SimOptions unit;
    int units = 1;                  // 1 to 65535, all of them within the port range
    std::vector<int> hungUnits;     // 1-based: they take connections and requests and never answer
    // 1-based: only these units get unit.fault; nullopt: every unit.
    std::optional<std::vector<int>> faultUnits;
    int threads = 0;  // event loops; 0: the cores, at most 4
};

// Unit K's (1-based) own set-up: `base` with every analog channel that base
// leaves unfixed fixed at ((K - 1) mod 2400 + 1) x 1000 + the channel's
// number (1 to 8) microvolts, so that unit 3 reads 3001 to 3008 µV; the unit
// name (text 6) followed by a space and K, the name shortened (at a
// character's end) where both would pass the slot's 32 bytes; and, where base keeps the
// defaults, serial number (text 3) "SIM" and K in five digits and MAC
// address (text 5) 02:00:00 followed by K in three bytes.
SimOptions plantUnitOptions(const SimOptions& base, int unit);

class PlantServer {
public:
    explicit PlantServer(PlantOptions options);
    ~PlantServer();  // stops
    PlantServer(const PlantServer&) = delete;
    PlantServer& operator=(const PlantServer&) = delete;

    // Opens every unit's port and starts the event loops. Throws
    // std::runtime_error, naming the port and its unit, when a port cannot
    // be opened (every port opened by then is closed again), or when the
    // options are out of range.
    void start();
    // Closes every connection and port and joins the loops; idempotent.
    void stop();

    int units() const;
    std::uint16_t port(int unit) const;  // 1-based; valid after start
    // "127.0.0.1:20000-20009", "[::1]:20000-20009"; valid after start.
    std::string address() const;
    int threads() const;  // event loops running

    // Unit K's (1-based) registers and faults; a fault set here replaces the
    // one it started with (a hung unit answers again after clearFault).
    RegisterModel& model(int unit);
    void setFault(int unit, const SimFault& fault);
    void clearFault(int unit);

    std::uint64_t transactions(int unit) const;  // complete requests received
    int connections() const;                     // open now, all units
    std::uint64_t connectionsRefused() const;    // taken and closed at once, all units

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace talvex
