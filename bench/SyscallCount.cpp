/*
 * Defines functions with the C library's own names, so that calls from the benchmark land here
 * first. Each notes itself in a per-thread table while counting is on, then passes its arguments
 * to the next definition the dynamic linker finds and returns that result. The counter object
 * holds no data: its constructor clears the creating thread's table and turns counting on, its
 * destructor turns counting off, and the two readers look at the table of whichever thread calls
 * them.
 */
#include "bench/SyscallCount.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdarg>

namespace {

// One list generates both the enum and the name table, so index and name cannot drift apart; a
// function defined below needs its entry here for its Fn_ constant to exist.
#define TALVEX_COUNTED(X) \
    X(poll) X(ppoll) X(select) X(pselect) X(send) X(sendto) X(sendmsg) X(recv) X(recvfrom) X(recvmsg) X(read) \
    X(write) X(readv) X(writev) X(fstat) X(fcntl) X(ioctl) X(socket) X(connect) X(getsockopt) X(setsockopt) \
    X(getsockname) X(getpeername) X(shutdown) X(close) X(eventfd)

enum Fn {
#define TALVEX_ENUM(name) Fn_##name,
    TALVEX_COUNTED(TALVEX_ENUM)
#undef TALVEX_ENUM
    FnCount
};

constexpr const char* Names[FnCount] = {
#define TALVEX_NAME(name) #name,
    TALVEX_COUNTED(TALVEX_NAME)
#undef TALVEX_NAME
};

// Thread-local, so calls made by other threads stay out of the figures and the increments need no
// lock.
thread_local bool counting = false;
thread_local std::array<long, FnCount> counts{};

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void count(Fn fn) {
    if (counting)
        ++counts[fn];
}

}  // namespace

// The stand-ins: count, then call the C library's own.
#define TALVEX_FORWARD(name, ...)                                                    \
    count(Fn_##name);                                                                \
    static const auto real = next<decltype(&::name)>(#name);                         \
    return real(__VA_ARGS__)

extern "C" {
// The macro keeps the looked-up address in a function-local static, so later calls skip dlsym. It
// ends in a return, so other statements must come before it.
int poll(pollfd* fds, nfds_t n, int timeout) { TALVEX_FORWARD(poll, fds, n, timeout); }
int ppoll(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* s) { TALVEX_FORWARD(ppoll, fds, n, t, s); }
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) { TALVEX_FORWARD(select, n, r, w, e, t); }
int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const timespec* t, const sigset_t* s) {
    TALVEX_FORWARD(pselect, n, r, w, e, t, s);
}
ssize_t send(int fd, const void* b, size_t n, int f) { TALVEX_FORWARD(send, fd, b, n, f); }
ssize_t sendto(int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l) {
    TALVEX_FORWARD(sendto, fd, b, n, f, a, l);
}
ssize_t sendmsg(int fd, const msghdr* m, int f) { TALVEX_FORWARD(sendmsg, fd, m, f); }
ssize_t recv(int fd, void* b, size_t n, int f) { TALVEX_FORWARD(recv, fd, b, n, f); }
ssize_t recvfrom(int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l) {
    TALVEX_FORWARD(recvfrom, fd, b, n, f, a, l);
}
ssize_t recvmsg(int fd, msghdr* m, int f) { TALVEX_FORWARD(recvmsg, fd, m, f); }
ssize_t read(int fd, void* b, size_t n) { TALVEX_FORWARD(read, fd, b, n); }
ssize_t write(int fd, const void* b, size_t n) { TALVEX_FORWARD(write, fd, b, n); }
ssize_t readv(int fd, const iovec* v, int n) { TALVEX_FORWARD(readv, fd, v, n); }
ssize_t writev(int fd, const iovec* v, int n) { TALVEX_FORWARD(writev, fd, v, n); }
int fstat(int fd, struct stat* st) noexcept { TALVEX_FORWARD(fstat, fd, st); }
int socket(int d, int t, int p) noexcept { TALVEX_FORWARD(socket, d, t, p); }
int connect(int fd, const sockaddr* a, socklen_t l) { TALVEX_FORWARD(connect, fd, a, l); }
int getsockopt(int fd, int lv, int o, void* v, socklen_t* l) noexcept { TALVEX_FORWARD(getsockopt, fd, lv, o, v, l); }
int setsockopt(int fd, int lv, int o, const void* v, socklen_t l) noexcept {
    TALVEX_FORWARD(setsockopt, fd, lv, o, v, l);
}
int getsockname(int fd, sockaddr* a, socklen_t* l) noexcept { TALVEX_FORWARD(getsockname, fd, a, l); }
int getpeername(int fd, sockaddr* a, socklen_t* l) noexcept { TALVEX_FORWARD(getpeername, fd, a, l); }
int shutdown(int fd, int how) noexcept { TALVEX_FORWARD(shutdown, fd, how); }
int close(int fd) { TALVEX_FORWARD(close, fd); }
int eventfd(unsigned int v, int f) noexcept { TALVEX_FORWARD(eventfd, v, f); }
// Both take one argument after the request where they take any, an int or
// a pointer, passed on as a pointer-sized value.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    TALVEX_FORWARD(fcntl, fd, cmd, arg);
}
int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    TALVEX_FORWARD(ioctl, fd, request, arg);
}
}

namespace talvex::bench {

SyscallCount::SyscallCount() {
    // Cleared before counting starts. The table belongs to the thread, so a second counter created
    // there resets the first one's figures.
    counts.fill(0);
    counting = true;
}

// Must run on the creating thread, since the flag it clears is that of the thread it runs on.
SyscallCount::~SyscallCount() { counting = false; }

long SyscallCount::total() const {
    long n = 0;
    for (const long c : counts)
        n += c;
    return n;
}

std::map<std::string, long> SyscallCount::byName() const {
    std::map<std::string, long> out;
    for (int i = 0; i < FnCount; ++i)
        if (counts[std::size_t(i)])
            out[Names[i]] = counts[std::size_t(i)];
    return out;
}

}  // namespace talvex::bench
