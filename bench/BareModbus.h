#pragma once

// A libmodbus connection for the baselines that use libmodbus (only where
// it was found at configure time).

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <cstdint>

namespace talvex::bench {

// A libmodbus connection to the unit id the simulator answers, with nothing
// of ours in between. A failed connect skips the run with "cannot connect
// to the simulator".
class BareModbus {
public:
    BareModbus(std::uint16_t port, benchmark::State& state);
    ~BareModbus();
    BareModbus(const BareModbus&) = delete;
    BareModbus& operator=(const BareModbus&) = delete;

    bool connected() const { return connected_; }
    modbus_t* get() const { return ctx_; }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

}  // namespace talvex::bench
