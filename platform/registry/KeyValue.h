#pragma once

#include "platform/registry/Registry.h"

#include <cstdint>
#include <optional>
#include <string>

namespace talvex::reg {

// Open key with options 0 and read rights only (KEY_READ: query value,
// enumerate sub-keys, notify, read control). Asking for write rights as well
// would get access denied on HKLM for a user without administrator rights,
// and nothing here writes.
inline constexpr std::uint32_t kKeyValueAccess = 0x20019;
inline constexpr std::uint32_t kKeyValueBufferSize = 1024;

struct KeyValue {
    std::int16_t found = 0;           // -1 when read, 0 when not
    std::optional<std::string> text;  // none: the type gives no text, keep the caller's
};

// Reads one value as the About dialog does; see readKeyValue.
KeyValue queryKeyValue(Registry& registry, std::int32_t keyRoot, const std::string& keyName,
                       const std::string& subKeyRef);

// Reads one value as the About dialog does: -1 when read, 0 when the key or
// value cannot be read or its data exceeds 1024 bytes (keyVal then empty).
// A string gives its bytes less one terminating NUL; a 32-bit number gives
// its decimal text (see dwordText); any other type leaves keyVal as passed.
// The key is closed on every path that opened it.
std::int16_t readKeyValue(Registry& registry, std::int32_t keyRoot, const std::string& keyName,
                          const std::string& subKeyRef, std::string& keyVal);

// Text for the data of a number value: the bytes in hex, last byte first, two
// digits each, after "&h"; that literal then goes through the general format,
// so up to four bytes read as a signed 32-bit number in plain decimal
// ("-1" for FF FF FF FF). Anything longer, or no bytes, stays as the literal.
std::string dwordText(const std::string& bytes);

}  // namespace talvex::reg
