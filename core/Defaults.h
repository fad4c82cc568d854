#pragma once

// The unit's factory settings and the start-up defaults, free of Qt
// (EnvSettings.h gives the host as a QString too).

#include <cstdint>

namespace talvex::defaults {
inline constexpr const char* HostIPText = "192.168.0.200";
inline constexpr std::int32_t RemotePort = 20000;
inline constexpr std::int16_t Interval = 3;
inline constexpr std::int32_t TimeOut = 5000;
}  // namespace talvex::defaults
