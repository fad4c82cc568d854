#pragma once

// One Modbus/TCP link to the unit: what goes on the wire and which answers
// are taken. The control and its probe each own one; nothing else touches
// a unit's socket.

#include "device/LinkConnect.h"
#include "modbus/Answer.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace talvex {

class ModbusLink {
public:
    ModbusLink() = default;
    ~ModbusLink() { close(); }
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    enum class Opened {
        Connected,
        NameNotFound,  // the name does not resolve (answered at once)
        NameTimedOut,  // the lookup used up the time
        Refused,       // every address refused or unreachable (answered at once)
        TimedOut,      // some address used up its time without an answer
        Stopped,       // `stop` was requested or `wakeFd` became readable
        NotStarted,    // the name lookup could not start its thread (answered at once)
    };
    // Closes any open link, looks `host` (without brackets) up and connects
    // to the first of its addresses that answers, all before `deadline`
    // (LinkConnect.h: lookUp, connectFirst). Raises nothing.
    Opened open(const std::string& host, std::uint16_t port, const Resolver& resolver,
                const ThreadStarter& startThread, LinkClock::time_point deadline, int wakeFd = -1,
                std::stop_token stop = {});
    void close();

    bool isOpen() const { return fd_ >= 0; }
    // Whether the link carried an answer since it was opened: the unit may
    // have closed such a link just before a request, so a read that meets
    // the end of the stream on it may be sent once more on a fresh link.
    bool reused() const { return answered_; }
    // Whether an open link that sat idle may carry the next request: the
    // unit has not closed it meanwhile and no bytes nobody asked for wait on
    // it. One poll that does not wait.
    bool fitForReuse() const;

    struct Exchange {
        enum class Outcome {
            Answered,            // `answer` is checkAnswer's verdict: Values, Exception or Malformed
            ClosedBeforeAnswer,  // the unit closed or reset the link before any byte of the answer
            Lost,                // the link broke during the exchange, or `wakeFd` became readable
            TimedOut,            // no whole answer before the deadline
        };
        Outcome outcome = Outcome::Lost;
        ModbusAnswer answer;
    };
    // Sends `request` on the open link under the next transaction id and
    // reads its answer, framed by answerSize and checked by checkAnswer,
    // before `deadline`. Bytes that came after the answer make the link
    // unfit for reuse. The link stays open whatever happened: closing it is
    // the caller's choice.
    Exchange exchange(const ModbusRequest& request, LinkClock::time_point deadline, int wakeFd = -1);

private:
    int fd_ = -1;
    // Counts on across reconnects, so that a late answer to an earlier
    // request is told apart.
    std::uint16_t tid_ = 0;
    bool answered_ = false;
    bool stray_ = false;
};

}  // namespace talvex
