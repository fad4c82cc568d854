#pragma once

#include "platform/registry/MemoryRegistry.h"

#include <string>
#include <string_view>
#include <vector>

namespace talvex::reg {

// Answers the About dialog's two lookups from the system it runs on, where
// there is no Windows registry. Below HKEY_LOCAL_MACHINE:
//
//   "SOFTWARE\Microsoft\Shared Tools\MSINFO", value "PATH" (a string): the
//       full path of the first program of kSysInfoPrograms found on the
//       search path; the key is absent when none is there.
//   "SOFTWARE\Microsoft\Shared Tools Location": always absent, so "MSINFO"
//       is never found.
//
// Key paths and value names compare without regard to ASCII case, as the
// registry's do. The search path is read again at each opening, so a
// program installed while the program runs is found.
class StandInRegistry : public MemoryRegistry {
public:
    // Tried in this order; the first one found wins, then the first
    // directory of the search path that holds it.
    static constexpr std::string_view kSysInfoPrograms[] = {
        "hardinfo",              // System Profiler and Benchmark
        "kinfocenter",           // KDE Info Center
        "gnome-system-monitor",  // GNOME System Monitor
        "mate-system-monitor",   // MATE System Monitor
        "xfce4-taskmanager",     // Xfce Task Manager
    };

    // Searches the PATH environment variable.
    StandInRegistry();
    // Searches the given list of directories (colon-separated, as PATH).
    explicit StandInRegistry(std::string searchPath);

    // Looks for the program and, when found, (re)writes the one key's value
    // before opening it; reads and closes go to the in-memory store.
    Status openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                   std::uint32_t access, Handle& key) override;

    // The program the PATH value would name now, or "" when none is found.
    // Only absolute directories of the search path count: an empty or
    // relative entry would make the result depend on the working directory.
    std::string findSysInfoProgram() const;

private:
    bool usesEnvironment_;
    std::string searchPath_;
};

}  // namespace talvex::reg
