// talvex28-mqtt with a plant of units (1,000 by default) at a 1 s interval,
// both as programs, against Debian's mosquitto started here on a free
// loopback port; a subscriber of libmosquitto's in this process.
//
// - reading to subscriber: from the bridge's reading of a unit (its state's
//   "time") to the subscriber's message, p50 and p99 (target p99 < 50 ms);
//   the wait for the next reading, up to the interval, comes before it;
// - command to read-back: a relay command published here until a state
//   with the relay as asked arrives, p99 (target < 100 ms);
// - CPU per published reading of the bridge against a floor: this program
//   with --floor, a minimal client that reads each unit's image once a
//   second on a kept blocking socket and publishes the same payload
//   (statePayload) with libmosquitto's own thread; rounds of each
//   interleaved, the median of the per-round ratios with their spread
//   (target at most 2 x);
// - resident memory over a soak (--soak=MINUTES, default 1): flat when the
//   last sample is within 10 % (and 4 MB) of the first after the warm-up.
// Exits 1 when a target is missed. Usage: bench_mqtt [--units N]
// [--rounds R] [--seconds S] [--soak=MINUTES]

#include "tests/support/FreePort.h"
#include "device/LinkEngine.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"
#include "mqtt/Payloads.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using talvex::freePort;

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set by the SIGTERM handler in runFloor and tested at the top of each of its passes; atomic
// because a signal handler may only touch lock-free or similarly restricted objects.
std::atomic<bool> stopFloor{false};

// Wall clock rather than SteadyClock, because arrivals are compared with the calendar time that
// another process wrote into its payload. The fraction of a millisecond is kept.
double nowWallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Opens a blocking connection on loopback, or gives -1. It doubles as the probe that tells whether
// the broker is listening yet.
int connectTo(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // Without TCP_NODELAY small requests could be held back to be merged with later ones, which
    // would add waiting that has nothing to do with the work measured.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// A child process, its output in a file; stopped by its PID.
struct Child {
    // Above zero only while there is a process to signal and reap; stop() sets it back to -1.
    pid_t pid = -1;
    std::string log;
    Child(const std::vector<std::string>& argv, std::string logFile) : log(std::move(logFile)) {
        pid = fork();
        if (pid == 0) {
            // Mode "w" empties the file, so a log name used again in a later round holds just the
            // newest process's output.
            FILE* f = std::fopen(log.c_str(), "w");
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            // execvp wants an array of mutable char pointers ended by a null one. The pointers
            // refer to argv's strings, which live until the exec replaces this process image.
            std::vector<char*> a;
            for (const std::string& s : argv)
                a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            // Reached only when execvp fails. _exit leaves out the exit handlers and the stdio
            // buffers copied from the parent by fork, which would otherwise be run or written
            // twice.
            _exit(127);
        }
    }
    ~Child() { stop(); }
    // Asks with SIGTERM, polls for the exit for about 10 s (200 times 50 ms), then uses SIGKILL
    // and waits without limit. Calling it again does nothing, which main relies on: it stops
    // children by hand and their destructors follow.
    void stop() {
        // kill() with 0 or -1 would signal a whole group or every process it may reach, so this
        // test must come before it.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string output() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // utime + stime in seconds.
    double cpu() const {
        // The command name, in parentheses, may itself hold spaces or parentheses, so parsing
        // starts after the last ")" and the space behind it. The first field read is then number 3
        // of the line, which is why the count starts there; 14 and 15 are user and system time in
        // clock ticks. With 100 ticks a second, 150 and 50 give 2.0 s.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ut = 0, st = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14)
                ut = std::stod(field);
            if (i == 15) {
                st = std::stod(field);
                break;
            }
        }
        return (ut + st) / double(sysconf(_SC_CLK_TCK));
    }
    // VmRSS is given in kB, and stod skips the blanks before the number and stops at the unit:
    // 20480 kB gives 20.0. Without such a line the result is 0.
    double rssMb() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }
};

// Polls f about every 20 ms until it holds or the guard time has passed. f runs at least once, and
// a success is taken even when it comes after the deadline.
bool waitFor(const std::function<bool()>& f, std::chrono::seconds guard = 60s) {
    const auto end = SteadyClock::now() + guard;
    while (!f()) {
        if (SteadyClock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: the 0.5 rounds to the closest index. For three ratios p
    // = 0.5 gives index 1, the middle one; for four values 0.5 * 3 + 0.5 gives index 2, the upper
    // of the middle two.
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// The floor: each second every unit's image read once on a kept blocking
// socket (all requests sent, then all answers taken) and its state
// published, as the bridge publishes it.
int runFloor(int brokerPort, int firstUnit, int units, int intervalMs) {
    // The flag is looked at once a pass, so the process ends after the current pass and its sleep,
    // and then closes its broker connection in order.
    signal(SIGTERM, [](int) { stopFloor = true; });
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(m, "127.0.0.1", brokerPort, 30) != MOSQ_ERR_SUCCESS)
        return 1;
    mosquitto_loop_start(m);
    std::vector<int> sockets;
    // A unit that refuses keeps its -1 in the list, so that index i still stands for unit i + 1 in
    // the topics below.
    for (int i = 0; i < units; ++i)
        sockets.push_back(connectTo(std::uint16_t(firstUnit + i)));
    // One frame is built once and sent to all units in each pass.
    const std::vector<std::uint8_t> frame = talvex::requestFrame(talvex::imageRequest(), 1);
    // Nine bytes stand before the register data: the 7-byte Modbus TCP header, the function code
    // and the byte count. Each register then takes two bytes.
    const std::size_t answer = 9 + 2 * talvex::regmap::ImageCount;
    auto next = SteadyClock::now();
    std::vector<std::uint8_t> buf(answer);
    std::vector<std::uint16_t> regs(talvex::regmap::ImageCount);
    while (!stopFloor) {
        // Sending to all units before reading from the first lets their answers come in side by
        // side, so a pass does not wait for one round trip after another. MSG_NOSIGNAL turns a
        // closed connection into an error return instead of SIGPIPE.
        for (int s : sockets)
            if (s >= 0)
                (void)::send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
        for (int i = 0; i < units; ++i) {
            if (sockets[std::size_t(i)] < 0)
                continue;
            std::size_t got = 0;
            // TCP keeps no message borders, so an answer may arrive in pieces; recv asks for just
            // the bytes still lacking.
            while (got < answer) {
                const ssize_t n = ::recv(sockets[std::size_t(i)], buf.data() + got, answer - got, 0);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
            // Registers travel high byte first: bytes 0x01 and 0x2C become 0x012C, which is 300.
            for (std::size_t r = 0; r < regs.size(); ++r)
                regs[r] = std::uint16_t(buf[9 + 2 * r] << 8 | buf[10 + 2 * r]);
            const talvex::UnitImage image = talvex::decodeImage(regs);
            talvex::mqtt::UnitView v;
            v.up = v.everRead = true;
            v.connection = "ok";
            v.time = std::chrono::system_clock::now();
            std::copy(image.analog.begin(), image.analog.end(), v.analog.begin());
            v.analogReady = image.analogReady();
            for (int c = 0; c < 4; ++c) {
                v.contacts[std::size_t(c)] = image.contact(c);
                v.relays[std::size_t(c)] = image.relay(c);
            }
            const std::string payload = talvex::mqtt::statePayload(v);
            // Units count from 1 here, as in the units file main writes for the bridge. The
            // "bench/" prefix is what onMessage uses to tell floor states from the bridge's.
            const std::string topic = "bench/u" + std::to_string(i + 1) + "/state";
            mosquitto_publish(m, nullptr, topic.c_str(), int(payload.size()), payload.data(), 0, true);
        }
        // Adding to the planned time rather than to the present keeps the pace free of drift.
        // After a pass that overran, sleep_until returns at once and the next pass starts
        // immediately.
        next += std::chrono::milliseconds(intervalMs);
        std::this_thread::sleep_until(next);
    }
    // Must come before mosquitto_loop_stop: without force, that call waits for the network thread,
    // which ends only after a disconnect.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return 0;
}

// What the subscriber saw.
struct Seen {
    // Guards all members below: onMessage runs on libmosquitto's thread while main resets and
    // reads them.
    std::mutex mutex;
    // Running totals that are not reset; main takes the difference between the start and the end
    // of a window.
    std::uint64_t bridgeStates = 0, floorStates = 0;
    // True only inside the bridge's measuring windows, so states from start-up, shutdown and the
    // soak add no latencies.
    bool measuring = false;
    std::vector<double> readingToSubscriber;  // ms
    // A command's unit: when it was sent and the relay state asked.
    std::map<int, std::pair<double, bool>> pending;
    std::vector<double> commandToReadBack;  // ms
};

// Runs on the subscriber's network thread for each message. Floor states are just counted; a
// bridge state is counted and, while measuring, gives one reading latency and may settle the
// pending command of its unit.
void onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* seen = static_cast<Seen*>(obj);
    // Taken before the copies and the lock, so that waiting for main to release the mutex does not
    // count as latency.
    const double arrived = nowWallMs();
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char*>(msg->payload), std::size_t(std::max(0, msg->payloadlen)));
    std::lock_guard lock(seen->mutex);
    if (topic.rfind("bench/", 0) == 0) {
        ++seen->floorStates;
        return;
    }
    ++seen->bridgeStates;
    // A retained message delivered on subscribing can be of any age, so its time says nothing
    // about the delay.
    if (!seen->measuring || msg->retain)
        return;
    // "time":"2027-01-03T18:29:44.095Z"
    const std::size_t t = payload.find("\"time\":\"");
    if (t != std::string::npos) {
        std::tm tm{};
        int ms = 0;
        // The 8 skips the key and the opening quote. All seven numbers must be read, or the state
        // gives no latency sample.
        if (std::sscanf(payload.c_str() + t + 8, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) == 7) {
            // std::tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            // timegm reads the fields as UTC, matching the Z; mktime would shift them by the local
            // time zone.
            const double read = double(timegm(&tm)) * 1000.0 + ms;
            seen->readingToSubscriber.push_back(arrived - read);
            if (std::getenv("BENCH_MQTT_TRACE") && arrived - read > 50)
                std::fprintf(stderr, "late %s %.0f ms, arrived at %.0f\n", topic.c_str(), arrived - read,
                             std::fmod(arrived, 100000.0));
        }
    }
    // In "talvex28/u17/state" the "/u" is at 8, so the number starts at 10 and atoi stops at the
    // next slash: 17.
    const int unit = std::atoi(topic.c_str() + topic.find("/u") + 2);
    const auto p = seen->pending.find(unit);
    if (p != seen->pending.end()) {
        // Looks only at the first entry of the relay list, the one the commands of main switch
        // through "relay/1/set".
        const bool on = payload.find("\"relays\":[{\"on\":true") != std::string::npos;
        // A state that still shows the old position leaves the command pending, so the time runs
        // on until one agrees.
        if (on == p->second.second) {
            seen->commandToReadBack.push_back(arrived - p->second.first);
            seen->pending.erase(p);
        }
    }
}

}  // namespace

// Starts broker and plant, then runs bridge and floor in turn for each round while the subscriber
// thread fills Seen, and ends with the figures and the soak.
int main(int argc, char** argv) {
    // The floor is this same program started again through argv[0], so it has to branch off before
    // the normal options are parsed.
    if (argc == 6 && std::string(argv[1]) == "--floor")
        return runFloor(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    int units = 1000, rounds = 3, seconds = 10;
    double soakMinutes = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--units" && i + 1 < argc)
            units = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (a.rfind("--soak=", 0) == 0)
            soakMinutes = std::atof(a.c_str() + 7);
        else {
            std::fprintf(stderr, "usage: bench_mqtt [--units N] [--rounds R] [--seconds S] [--soak=MINUTES]\n");
            return 2;
        }
    }
    // Set before any child is forked; an ignored signal stays ignored across exec, so the children
    // inherit it.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, piped too
    // The process number in the name keeps the files of two runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("bench_mqtt." + std::to_string(getpid()));
    fs::create_directories(dir);

    const std::uint16_t brokerPort = freePort();
    {
        // The stream closes at the end of this block, which puts the settings on disk before the
        // broker is started to read them.
        std::ofstream conf(dir / "mosquitto.conf");
        // Started as root, mosquitto switches to another user unless told otherwise; the extra
        // line keeps it root.
        conf << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "max_queued_messages 100000\nset_tcp_nodelay true\n" << (geteuid() == 0 ? "user root\n" : "");
    }
    // Held as a local object, so the early returns below also stop the process through its
    // destructor.
    Child broker({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, (dir / "mosquitto.log").string());
    if (!waitFor([&] {
            const int s = connectTo(brokerPort);
            if (s >= 0)
                ::close(s);
            return s >= 0;
        })) {
        std::fprintf(stderr, "mosquitto did not listen: %s\n", broker.output().c_str());
        return 1;
    }
    // With port 0 the actual port is not known beforehand; it is taken from the plant's log below.
    Child plant({TALVEX28_UNITSIM_PATH, "--units", std::to_string(units), "--port", "0", "--max-clients", "4096"},
                (dir / "plant.log").string());
    int firstUnit = 0;
    if (!waitFor([&] {
            const std::string out = plant.output();
            const std::size_t at = out.find("listening on 127.0.0.1:");
            if (at == std::string::npos)
                return false;
            // 23 is the length of the text searched for, so atoi starts at the port's first digit.
            firstUnit = std::atoi(out.c_str() + at + 23);
            return firstUnit > 0;
        })) {
        std::fprintf(stderr, "the plant did not listen: %s\n", plant.output().c_str());
        return 1;
    }
    {
        std::ofstream f(dir / "units");
        for (int i = 0; i < units; ++i)
            f << "127.0.0.1:" << firstUnit + i << " u" << i + 1 << "\n";
    }

    Seen seen;
    mosquitto_lib_init();
    // The address of seen comes back as obj in onMessage, so seen has to outlive the network
    // thread, which is stopped before main returns normally.
    mosquitto* sub = mosquitto_new(nullptr, true, &seen);
    mosquitto_int_option(sub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(sub, &onMessage);
    if (mosquitto_connect(sub, "127.0.0.1", brokerPort, 30) != MOSQ_ERR_SUCCESS)
        return 1;
    mosquitto_subscribe(sub, nullptr, "talvex28/+/state", 0);
    mosquitto_subscribe(sub, nullptr, "bench/+/state", 0);
    mosquitto_loop_start(sub);
    // Commands go out on a connection of their own, apart from the stream of incoming states.
    mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_connect(pub, "127.0.0.1", brokerPort, 30);
    mosquitto_loop_start(pub);

    const std::vector<std::string> bridgeArgs = {TALVEX28_MQTT_PATH, "--broker",
                                                 "mqtt://127.0.0.1:" + std::to_string(brokerPort), "--units-file",
                                                 (dir / "units").string(), "--interval", "1", "--relay-commands"};
    std::vector<double> ratios, bridgeCpu, floorCpu;
    std::mt19937 random(std::random_device{}());
    bool failed = false;
    std::printf("bench_mqtt: %d units at 1 s, %d rounds of %d s each for the bridge and the floor\n", units, rounds,
                seconds);
    for (int r = 0; r < rounds; ++r) {
        double perReading[2] = {0, 0};
        // A random order in each round keeps a steady change in the machine's load from always
        // favouring the same side.
        const bool floorFirst = random() % 2;
        for (int k = 0; k < 2; ++k) {
            // With floorFirst true the floor runs at k = 0, otherwise at k = 1, so each round has
            // one run of either kind.
            const bool isFloor = (k == 0) == floorFirst;
            std::unique_ptr<Child> c;
            if (isFloor)
                c = std::make_unique<Child>(
                    std::vector<std::string>{argv[0], "--floor", std::to_string(brokerPort), std::to_string(firstUnit),
                                             std::to_string(units), "1000"},
                    (dir / "floor.log").string());
            else
                c = std::make_unique<Child>(bridgeArgs, (dir / "bridge.log").string());
            std::this_thread::sleep_for(4s);  // connected, discovery out, every unit read
            std::uint64_t before;
            {
                // The count at the start, the switch to measuring and the dropping of commands
                // left over from an earlier round happen under one lock, so no message falls
                // between them.
                std::lock_guard lock(seen.mutex);
                before = isFloor ? seen.floorStates : seen.bridgeStates;
                seen.measuring = !isFloor;
                seen.pending.clear();
            }
            const double cpu0 = c->cpu();
            const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
            std::uniform_int_distribution<int> pick(1, units);
            std::map<int, bool> relayOn;
            while (SteadyClock::now() < end) {
                if (!isFloor) {
                    // A command every 100 ms to a unit with none pending.
                    const int u = pick(random);
                    std::lock_guard lock(seen.mutex);
                    // A draw that hits a unit still waiting sends nothing in this step, since a
                    // second command would overwrite the first one's start time.
                    if (!seen.pending.count(u)) {
                        // operator[] starts a unit at false, so its first command in a run is ON
                        // and later ones alternate.
                        const bool on = !relayOn[u];
                        relayOn[u] = on;
                        // Entered before publishing and with the lock held, so the answering state
                        // cannot be handled before its entry exists.
                        seen.pending[u] = {nowWallMs(), on};
                        const std::string topic = "talvex28/u" + std::to_string(u) + "/relay/1/set";
                        // The length is that of "ON" or "OFF". Not retained, because the broker
                        // would hand a retained command to the bridge of the next round as soon as
                        // it subscribed.
                        mosquitto_publish(pub, nullptr, topic.c_str(), on ? 2 : 3, on ? "ON" : "OFF", 1, false);
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
            const double cpu = c->cpu() - cpu0;
            std::uint64_t states;
            {
                std::lock_guard lock(seen.mutex);
                states = (isFloor ? seen.floorStates : seen.bridgeStates) - before;
                seen.measuring = false;
            }
            // The bool is the index: 0 is the bridge, 1 the floor. For example 0.5 s of CPU over
            // 10,000 states is 50 µs. No states give 0 rather than a division by zero.
            perReading[isFloor] = states ? cpu / double(states) * 1e6 : 0;  // µs
            (isFloor ? floorCpu : bridgeCpu).push_back(perReading[isFloor]);
            std::printf("  round %d %-6s: %llu states, %.2f s CPU, %.1f us CPU per reading\n", r + 1,
                        isFloor ? "floor" : "bridge", (unsigned long long)states, cpu, perReading[isFloor]);
            // Ended here so that bridge and floor never load the plant and the broker together.
            c->stop();
        }
        // A floor of 0 cannot be divided by, so such a round adds no ratio.
        if (perReading[1] > 0)
            ratios.push_back(perReading[0] / perReading[1]);
    }

    std::vector<double> lat, cmd;
    {
        // The subscriber thread is still running, so the samples are copied under the lock and
        // sorted afterwards without holding it up.
        std::lock_guard lock(seen.mutex);
        lat = seen.readingToSubscriber;
        cmd = seen.commandToReadBack;
    }
    const double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99), c99 = percentile(cmd, 0.99);
    std::printf("reading to subscriber: p50 %.1f ms, p99 %.1f ms over %zu states (target p99 < 50 ms)%s\n", p50, p99,
                lat.size(), p99 < 50 ? "" : "  missed");
    std::printf("command to read-back:  p50 %.1f ms, p99 %.1f ms over %zu commands (target p99 < 100 ms)%s\n",
                percentile(cmd, 0.5), c99, cmd.size(), c99 < 100 && !cmd.empty() ? "" : "  missed");
    const double ratio = percentile(ratios, 0.5);
    std::printf("CPU per reading, bridge / floor: median %.2f x (min %.2f, max %.2f over %zu rounds; bridge %.1f us, "
                "floor %.1f us) (target <= 2 x)%s\n",
                ratio, ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
                ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()), ratios.size(),
                percentile(bridgeCpu, 0.5), percentile(floorCpu, 0.5), ratio <= 2 && !ratios.empty() ? "" : "  missed");
    // percentile gives 0 for an empty list, which would pass as a very good result; commands
    // without any read-back and rounds without any ratio are therefore counted as misses on their
    // own.
    failed = failed || !(p99 < 50) || !(c99 < 100) || cmd.empty() || !(ratio <= 2) || ratios.empty();

    if (soakMinutes > 0) {
        Child bridge(bridgeArgs, (dir / "soak.log").string());
        // Warm-up: the first sample is the base for the comparison, so memory taken while
        // connecting and reading the units for the first time should already be in it.
        std::this_thread::sleep_for(10s);
        const double first = bridge.rssMb();
        double peak = first, last = first;
        const auto end = SteadyClock::now() + std::chrono::milliseconds(std::int64_t(soakMinutes * 60'000));
        // Samples come every 10 s and the time is tested only between them, so the soak may run up
        // to about 10 s longer than asked.
        while (SteadyClock::now() < end) {
            std::this_thread::sleep_for(10s);
            last = bridge.rssMb();
            peak = std::max(peak, last);
        }
        // The fixed 4 MB keeps small processes from failing over little: from 20 MB the limit is
        // 26 MB, from 200 MB it is 224 MB. The peak is printed but does not decide.
        const bool flat = last <= first * 1.1 + 4;
        std::printf("memory over a %.1f min soak: %.1f MB after the warm-up, %.1f MB at the end, peak %.1f MB%s\n",
                    soakMinutes, first, last, peak, flat ? " (flat)" : "  missed (grew)");
        failed = failed || !flat;
    }
    // Forced, as neither client was disconnected first. Both threads must be ended before the
    // clients are destroyed.
    mosquitto_loop_stop(sub, true);
    mosquitto_loop_stop(pub, true);
    mosquitto_destroy(sub);
    mosquitto_destroy(pub);
    // The children are stopped before the directory goes, since their logs and settings are in it.
    plant.stop();
    broker.stop();
    fs::remove_all(dir);
    return failed ? 1 : 0;
}
