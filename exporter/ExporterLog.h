#pragma once

// The exporter's log, one line per event on standard error (the journal
// under systemd), at four levels. Changes that can come in floods (units
// going down or coming back, shortages, refused requests) are summarised
// per cause, at most a line a second each. Thread-safe.

#include "core/SummarisedLog.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvex::exporter {

enum class LogLevel { Error, Warning, Info, Debug };

// "error", "warning", "info", "debug"; nullopt for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view text);
const char* logLevelName(LogLevel level);

class ExporterLog {
public:
    using Sink = std::function<void(const std::string&)>;
    // `sink` empty: standard error. The summaries count their seconds by
    // `clock`.
    explicit ExporterLog(LogLevel level = LogLevel::Info, Sink sink = {}, Clock& clock = systemClock());

    bool enabled(LogLevel level) const { return level <= level_; }
    // One line now, "level: text", when its level is enabled.
    void line(LogLevel level, const std::string& text);
    // One event of `cause`: logged at once or summarised (SummarisedLog,
    // its count of `counted`, "requests", or "times" when empty).
    void note(LogLevel level, const std::string& cause, const std::string& text, const std::string& counted = {});
    // Logs the summaries that are due; returns when the next one is, if any.
    std::optional<Clock::duration> flushDue();
    // Logs every summary held back (at the end).
    void flushAll();

private:
    void write(const std::string& text);

    const LogLevel level_;
    Sink sink_;
    std::mutex mutex_;
    SummarisedLog summary_;
};

}  // namespace talvex::exporter
