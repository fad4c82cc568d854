// The baseline of bench_ctl_read where mbpoll is missing: one connect, one
// read of input registers 0-18 (the process image), as a one-shot reader
// makes it with libmodbus, and exit.
//   bench_ctl_read_baseline HOST PORT
#include <modbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0)
        return 1;
    uint16_t regs[19];
    const int n = modbus_read_input_registers(ctx, 0, 19, regs);
    for (int i = 0; i < n; ++i)
        printf("[%d]: %u\n", i + 1, regs[i]);
    modbus_close(ctx);
    modbus_free(ctx);
    return n == 19 ? 0 : 1;
}
