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
    // "... (N times since the last line)" or "... (the last of N things
    // since the last line)" N, any other 1.
    std::uint64_t events(const std::string& part) const {
        std::lock_guard lock(m_);
        std::uint64_t n = 0;
        for (const auto& l : lines_) {
            if (l.find(part) == std::string::npos)
                continue;
            const auto open = l.rfind(" (");
            const bool summary = open != std::string::npos && l.ends_with(" since the last line)");
            const std::string lastOf = "the last of ";
            std::size_t at = open + 2;
            if (summary && l.compare(at, lastOf.size(), lastOf) == 0)
                at += lastOf.size();
            n += summary ? std::stoull(l.substr(at)) : 1;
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
