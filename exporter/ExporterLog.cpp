/*
 * Turns a level and a text into one line for a sink or standard error, dropping levels that are
 * not enabled. line() writes at once, while note() goes through a SummarisedLog whose output comes
 * back into write(). Lines and summaries share one mutex.
 */
#include "exporter/ExporterLog.h"

#include <cstdio>

namespace talvex::exporter {

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    // Goes by logLevelName(), so each name is spelled in one place. The match is exact: "Info"
    // gives nullopt.
    for (LogLevel l : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        if (text == logLevelName(l))
            return l;
    return std::nullopt;
}

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    }
    return "info";
}

ExporterLog::ExporterLog(LogLevel level, Sink sink, Clock& clock)
    : level_(level), sink_(std::move(sink)), summary_([this](const std::string& l) { write(l); }, clock) {}

// Takes no lock: line() already holds mutex_ here, as do note() and the flushes when summary_
// calls back, and locking it twice would deadlock.
void ExporterLog::write(const std::string& text) {
    if (sink_) {
        sink_(text);
        return;
    }
    // One write per line, so that lines from several threads never mix.
    const std::string l = text + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

void ExporterLog::line(LogLevel level, const std::string& text) {
    if (!enabled(level))
        return;
    std::lock_guard lock(mutex_);
    write(std::string(logLevelName(level)) + ": " + text);
}

void ExporterLog::note(LogLevel level, const std::string& cause, const std::string& text,
                       const std::string& counted) {
    if (!enabled(level))
        return;
    std::lock_guard lock(mutex_);
    summary_.note(cause, std::string(logLevelName(level)) + ": " + text, counted);
}

std::optional<Clock::duration> ExporterLog::flushDue() {
    std::lock_guard lock(mutex_);
    return summary_.flushDue();
}

void ExporterLog::flushAll() {
    std::lock_guard lock(mutex_);
    summary_.flushAll();
}

}  // namespace talvex::exporter
