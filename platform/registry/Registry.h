#pragma once

#include <cstdint>
#include <string>

namespace talvex::reg {

// The three registry calls the program makes, shaped like advapi32's
// RegOpenKeyExA, RegQueryValueExA and RegCloseKey: key paths, value names and
// string data are bytes in the system code page, statuses are Win32 error
// codes. Kept free of Qt so that the Windows implementation builds with a
// plain cross compiler.

using Status = std::int32_t;
using Handle = std::uintptr_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kMoreData = 234;

inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeSz = 1;
inline constexpr std::uint32_t kTypeExpandSz = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;

// Predefined roots as the signed 32-bit numbers callers pass. Never include
// <windows.h> before this header: it defines these names as macros.
inline constexpr std::int32_t HKEY_CURRENT_USER = static_cast<std::int32_t>(0x80000001u);
inline constexpr std::int32_t HKEY_LOCAL_MACHINE = static_cast<std::int32_t>(0x80000002u);

class Registry {
public:
    virtual ~Registry() = default;

    // Opens subKey below root; on success key receives a handle that must go
    // back through closeKey.
    virtual Status openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                           std::uint32_t access, Handle& key) = 0;

    // Reads a value's type and data. size holds the buffer's size on entry and
    // the data's size on return; data larger than the buffer gives kMoreData
    // with size set to what it needs and the buffer's contents unspecified.
    virtual Status queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                              unsigned char* data, std::uint32_t& size) = 0;

    virtual Status closeKey(Handle key) = 0;
};

}  // namespace talvex::reg
