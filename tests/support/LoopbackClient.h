#pragma once

// A raw TCP client of a server on the loopback address, for the frames and
// the link's ends that no Modbus library shows a test: what bytes came, in
// how many pieces, and whether the link ended with a close or a reset.
// Plain C++, so that the simulator's tests need no Qt for it.
//
//     LoopbackClient client(sim.port());
//     ASSERT_TRUE(client.send(readStatus(1)));
//     const auto got = client.receive(StatusAnswerLength);
//     EXPECT_EQ(got.end, LoopbackClient::End::Complete);

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <vector>

namespace talvex {

// A read of the status register (input register 18) under transaction id 1,
// and the length of its answer.
inline constexpr std::array<std::uint8_t, 12> ReadStatus = {0, 1, 0, 0, 0, 6, 1, 4, 0, 18, 0, 1};
inline constexpr std::size_t StatusAnswerLength = 11;

// The same read under transaction id `tid`.
std::vector<std::uint8_t> readStatus(std::uint16_t tid);

class LoopbackClient {
public:
    // How long a receive waits for bytes that should come: a guard against
    // a hang only, far beyond what a loaded machine needs, so that a test
    // asserts on what came and never on how soon.
    static constexpr int HangGuardMs = 30'000;

    // Connects to 127.0.0.1:port (::1 with `ipv6`) before it returns;
    // `receiveBuffer` (bytes, 0: the system's) is set before the connect.
    explicit LoopbackClient(std::uint16_t port, int receiveBuffer = 0, bool ipv6 = false);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }  // errno of a failed connect, else 0
    int fd() const { return fd_; }

    // Whether every byte went out in one send.
    bool send(std::span<const std::uint8_t> bytes) const;

    enum class End {
        Complete,  // the bytes wanted came
        Closed,    // the link ended first (see Received::reset)
        Silent,    // the time ran out first
    };
    struct Received {
        std::vector<std::uint8_t> bytes;
        End end = End::Silent;
        bool reset = false;      // Closed by a reset (ECONNRESET), not by the peer's FIN
        std::size_t pieces = 0;  // how many reads returned bytes
    };
    // Reads until `want` bytes have come (never more than that), the link
    // ends, or `ms` pass (0: what has come by now). An `ms` that expects
    // silence is the window it is expected for; one that expects bytes
    // should stay the hang guard.
    Received receive(std::size_t want, int ms = HangGuardMs) const;
    // Everything that comes within `ms`, unless the link ends first: to see
    // that nothing follows what was wanted.
    Received receiveFor(int ms) const { return receive(std::numeric_limits<std::size_t>::max(), ms); }

    // Sends a read of the status register and reads its answer.
    End ask(int ms = HangGuardMs) const;

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
};

// "complete", "closed", "silent" in a test's messages.
std::ostream& operator<<(std::ostream& os, LoopbackClient::End end);

}  // namespace talvex
