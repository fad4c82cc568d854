#pragma once

// A raw loopback client's view of the exporter's front, for the tests of
// what it closes: whole answers read, the exporter's close seen, and the
// count of its closes by reason as /metrics gives it.

#include "exporter/HttpFront.h"
#include "tests/support/LoopbackClient.h"

#include <cstdint>
#include <span>
#include <string>

namespace talvex::exportertest {

inline std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text(const LoopbackClient::Received& r) { return {r.bytes.begin(), r.bytes.end()}; }

// One whole answer (status line, fields and its Content-Length of body),
// or what came before the connection ended.
inline std::string readAnswer(const LoopbackClient& c) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const LoopbackClient::Received r = c.receive(1);
        if (r.end != LoopbackClient::End::Complete)
            return in;
        in += text(r);
    }
    const std::size_t at = in.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
    const LoopbackClient::Received body = c.receive(length);
    return in + text(body);
}

// The exporter closed the connection, with nothing more to say.
inline bool closedByServer(const LoopbackClient& c) {
    const LoopbackClient::Received r = c.receive(1);
    return r.end == LoopbackClient::End::Closed && r.bytes.empty();
}

inline bool stillOpen(const LoopbackClient& c) { return c.receive(1, 0).end == LoopbackClient::End::Silent; }

// The line of /metrics that counts the front's closes for `why`.
inline std::string closedLine(exporter::FrontClose why, int n) {
    return std::string("\ntalvex28_exporter_http_connections_closed_total{reason=\"") + exporter::frontCloseName(why) +
           "\"} " + std::to_string(n) + "\n";
}

}  // namespace talvex::exportertest
