#pragma once

// The log lines a server writes from its threads, collected for a test,
// each with the time the server wrote it: durations between the server's
// own events do not stretch with a loaded client. Plain C++.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

class CollectedLog {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // For SimOptions::log; the log must outlive whoever writes to it.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m_);
            lines_.push_back(line);
            times_.push_back(std::chrono::steady_clock::now());
        };
    }
    // The lines with `part`.
    int count(const std::string& part) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.find(part) != std::string::npos;
        return n;
    }
    // When the first line with `part` was written.
    std::optional<time_point> timeOf(const std::string& part) const {
        std::lock_guard lock(m_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos)
                return times_[i];
        return std::nullopt;
    }
    // The events the lines with `part` stand for: a summary line
    // "... (N times since the last line)" N, any other 1.
    std::uint64_t events(const std::string& part) const {
        std::lock_guard lock(m_);
        std::uint64_t n = 0;
        for (const auto& l : lines_) {
            if (l.find(part) == std::string::npos)
                continue;
            const auto open = l.rfind(" (");
            n += open != std::string::npos && l.ends_with(" times since the last line)")
                     ? std::stoull(l.substr(open + 2))
                     : 1;
        }
        return n;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::vector<time_point> times_;
};

}  // namespace talvex
