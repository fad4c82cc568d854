// The unit control against a Modbus server nobody here wrote: libmodbus's
// own (modbus_receive and modbus_reply over a register mapping laid out as
// the unit's map), so that the codec's frames are judged by another
// implementation and not only by the simulator that shares them.

#include "core/Convert.h"
#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "modbus/RegisterMap.h"
#include "tests/support/UnitErrors.h"

#include <modbus/modbus.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

using namespace talvex;
namespace rm = talvex::regmap;

namespace {

// libmodbus's server on an ephemeral loopback port, one connection at a
// time, its mapping read and written under `m`.
class LibmodbusServer {
public:
    // Port 0 lets the kernel choose a free port, so runs side by side do not collide; the chosen
    // number is read back with getsockname below.
    LibmodbusServer() : ctx_(modbus_new_tcp("127.0.0.1", 0)) {
        // The input registers start at address 0, so an address is also its index in
        // tab_input_registers; SetUp fills them on that footing.
        map_ = modbus_mapping_new_start_address(rm::RelayFirst, rm::RelayChannels, rm::ContactFirst,
                                                rm::ContactChannels, rm::ChannelCodeFirst, rm::HoldingCount, 0,
                                                rm::InputRegisterEnd);
        listenFd_ = modbus_tcp_listen(ctx_, 1);
        // Room for either address family. The port sits at the same offset in sockaddr_in and
        // sockaddr_in6, so the IPv4 view can read it.
        sockaddr_in6 bound{};
        socklen_t length = sizeof bound;
        if (listenFd_ >= 0 && getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // The pipe has to exist before the thread starts, since serve() polls its read end. After
        // a failure here no thread runs, and running() tells SetUp so.
        if (pipe(stop_) != 0 || !map_ || port_ == 0)
            return;
        thread_ = std::thread([this] { serve(); });
    }
    ~LibmodbusServer() {
        // The byte is not read back, so the pipe stays readable and ends first the connection
        // loop, then the accept loop. The join comes before the descriptors and the mapping go, as
        // the thread uses both.
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listenFd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    LibmodbusServer(const LibmodbusServer&) = delete;
    LibmodbusServer& operator=(const LibmodbusServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return thread_.joinable(); }
    std::uint64_t requests() const { return requests_.load(); }

    std::mutex m;
    modbus_mapping_t* map() { return map_; }

private:
    // Waits for `fd` or the stop pipe; true when `fd` is readable.
    bool readable(int fd) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Blocks without a timeout. A pending stop wins over a ready `fd`; a hangup or an error
        // counts as readable, so that modbus_receive meets it and the connection ends.
        return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    }

    void serve() {
        while (readable(listenFd_)) {
            int listening = listenFd_;
            if (modbus_tcp_accept(ctx_, &listening) < 0)
                continue;
            std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            while (readable(modbus_get_socket(ctx_))) {
                const int n = modbus_receive(ctx_, query);
                if (n < 0)
                    break;
                // Counted before the reply goes out, so a client holding its answer finds that
                // request already in the count.
                ++requests_;
                // Held for the reply but not while waiting for a request, so a test can take `m`
                // between requests.
                std::lock_guard lock(m);
                modbus_reply(ctx_, query, n, map_);
            }
            modbus_close(ctx_);
        }
    }

    modbus_t* ctx_;
    modbus_mapping_t* map_ = nullptr;
    int listenFd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> requests_{0};
    std::thread thread_;
};

class ModbusInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "libmodbus's server cannot listen";
        std::lock_guard lock(server.m);
        modbus_mapping_t* map = server.map();
        for (int ch = 0; ch < rm::AnalogChannels; ++ch)
            rm::putInt32(map->tab_input_registers + rm::AnalogFirst + 2 * ch, Analog[std::size_t(ch)]);
        map->tab_input_registers[rm::ContactInputs] = 0b0101;
        map->tab_input_registers[rm::RelayOutputs] = 0b0010;
        map->tab_input_registers[rm::Status] = rm::StatusAnalogValid;
        const std::array<const char*, 6> texts = {"PEER28", "Rev.9.99", "LMB00001", "HW-Z", "02:00:00:00:00:99",
                                                  "相手"};
        for (int n = 0; n < rm::InfoTexts; ++n)
            rm::putText(map->tab_input_registers + rm::InfoFirst + rm::InfoTextRegisters * n, texts[std::size_t(n)]);
        control.setRemoteHost(QStringLiteral("127.0.0.1"));
        control.setRemotePort(server.port());
        control.setTimeOut(5000);
    }

    // Both signs and values beyond 16 bits, so that a swapped or wrongly extended word shows.
    static constexpr std::array<std::int32_t, 8> Analog = {-250, 40000, 0, 2500000, -2500000, 1, -1, 123456};
    // Declared before the control and so destroyed after it: the control goes while the server
    // still runs.
    LibmodbusServer server;
    ModbusUnitControl control;
};

TEST_F(ModbusInterop, theControlReadsALibmodbusServer) {
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(toText(control.MachineInfo1()), QStringLiteral("PEER28"));
    EXPECT_EQ(toText(control.MachineInfo2()), QStringLiteral("Rev.9.99"));
    EXPECT_EQ(toText(control.MachineInfo6()), QStringLiteral("相手"));
    for (qint16 ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(toInt16(control.BiVal(ch)), (0b0101 >> ch) & 1) << "contact " << ch;
        EXPECT_EQ(toInt16(control.BoVal(ch)), (0b0010 >> ch) & 1) << "relay " << ch;
    }
    EXPECT_EQ(toInt32(control.GetAin()), -1);
    for (qint16 ch = 0; ch < 8; ++ch)
        EXPECT_EQ(toInt32(control.AinVal(ch)), Analog[std::size_t(ch)]) << "analog " << ch;
    // The count covers all the calls above, so GetAin and the getters may add no request beyond
    // these two.
    EXPECT_EQ(server.requests(), 2u) << "one image read, one identification read";
}

TEST_F(ModbusInterop, theControlsWritesReachALibmodbusServer) {
    ASSERT_NO_THROW(control.SetBo(1, -1, 1, 0));
    const std::array<qint16, 8> codes = {0x0701, 0x0100, -1, 0, 1, 0x0200, 0x0401, 0x0700};
    EXPECT_EQ(toInt32(control.SetAinRange(codes)), -1);
    EXPECT_EQ(toInt32(control.Calibrate()), -1);
    EXPECT_EQ(control.readChannelCodes(), codes);
    // Taken after the last call on the control: the server needs `m` to reply, so holding it
    // across a call would leave the control waiting for an answer.
    std::lock_guard lock(server.m);
    const modbus_mapping_t* map = server.map();
    EXPECT_EQ(map->tab_bits[0], 1);
    // A new mapping is zeroed, so this shows that the -1 did not switch relay 1 on, not whether
    // the relay was written.
    EXPECT_EQ(map->tab_bits[1], 0);
    EXPECT_EQ(map->tab_bits[2], 1);
    EXPECT_EQ(map->tab_bits[3], 0);
    // The table holds unsigned words: the code -1 lies there as 0xFFFF, and the cast turns it back
    // into -1 for the comparison.
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(std::int16_t(map->tab_registers[rm::ChannelCodeFirst + i]), codes[i]) << "channel " << i;
    EXPECT_EQ(map->tab_registers[rm::CommandRegister], rm::CommandCalibrate);
}

// libmodbus answers an address outside its mapping with exception 02: the
// control shows it as the unit's refusal and keeps the link.
TEST_F(ModbusInterop, aLibmodbusExceptionIsTheUnitsRefusal) {
    ASSERT_NO_THROW(control.GetBin());
    {
        // The block releases the lock before the next GetBin, whose reply needs it.
        std::lock_guard lock(server.m);
        server.map()->nb_input_registers = rm::ImageCount - 1;  // the status register falls outside
    }
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::UnitException);
    EXPECT_TRUE(text.contains(QStringLiteral("例外 02"))) << text.toStdString();
    EXPECT_TRUE(control.isConnected());
}

}  // namespace
