#pragma once

// How every program writes a host and a port together, plain C++ so that
// the simulator shares it.

#include <string>
#include <string_view>

namespace talvex {

// "host:port", "[::1]:port": a host with a colon (an IPv6 address) goes in
// brackets, unless it came in them.
inline std::string hostPort(std::string_view host, int port) {
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    std::string out;
    out.reserve(host.size() + 8);
    if (bracket)
        out += '[';
    out += host;
    if (bracket)
        out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace talvex
