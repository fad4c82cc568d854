#pragma once

// Counts the system calls one thread makes through the C library's socket,
// poll and descriptor functions, by standing in for them in the benchmark
// (they forward to the C library). Nothing needs privileges or seccomp;
// calls the C library makes internally, without its exported functions, go
// uncounted, which the warm paths measured here do not make.

#include <map>
#include <string>

namespace talvex::bench {

// Counts the calls of the thread that creates it, until it is destroyed.
class SyscallCount {
public:
    SyscallCount();
    ~SyscallCount();
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;

    // Calls so far, in all and by function name (only those made).
    long total() const;
    std::map<std::string, long> byName() const;
};

}  // namespace talvex::bench
