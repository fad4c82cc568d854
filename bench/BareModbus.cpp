/*
 * Opens a libmodbus TCP context on loopback in the constructor and releases it in the destructor,
 * which also copes with a context never made.
 */
#include "bench/BareModbus.h"

#include "modbus/RegisterMap.h"

namespace talvex::bench {

BareModbus::BareModbus(std::uint16_t port, benchmark::State& state) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_ && modbus_set_slave(ctx_, regmap::UnitId) == 0)
        connected_ = modbus_connect(ctx_) == 0;
    if (!connected_)
        state.SkipWithError("cannot connect to the simulator");
}

BareModbus::~BareModbus() {
    if (!ctx_)
        return;
    modbus_close(ctx_);
    modbus_free(ctx_);
}

}  // namespace talvex::bench
