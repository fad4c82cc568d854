#include "platform/registry/KeyValue.h"

#include <array>
#include <utility>

namespace talvex::reg {

std::string dwordText(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string literal = "&h";
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const auto byte = static_cast<unsigned char>(*it);
        literal += kDigits[byte >> 4];
        literal += kDigits[byte & 0x0F];
    }
    if (bytes.empty() || bytes.size() > 4)
        return literal;

    std::uint32_t value = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        value = (value << 8) | static_cast<unsigned char>(*it);
    // "&h" literals of eight digits are signed: FFFFFFFF is -1.
    return std::to_string(static_cast<std::int32_t>(value));
}

KeyValue queryKeyValue(Registry& registry, std::int32_t keyRoot, const std::string& keyName,
                       const std::string& subKeyRef)
{
    KeyValue result;
    Handle key = 0;
    if (registry.openKey(keyRoot, keyName, 0, kKeyValueAccess, key) != kSuccess) {
        result.text.emplace();
        return result;
    }

    std::array<unsigned char, kKeyValueBufferSize> buffer{};
    std::uint32_t size = kKeyValueBufferSize;
    std::uint32_t type = kTypeNone;
    const Status status = registry.queryValue(key, subKeyRef, type, buffer.data(), size);
    // A size beyond the buffer with success would be an implementation's
    // fault; refuse it rather than read past the end.
    if (status != kSuccess || size > kKeyValueBufferSize) {
        registry.closeKey(key);
        result.text.emplace();
        return result;
    }

    std::string text(reinterpret_cast<const char*>(buffer.data()), size);
    if (!text.empty() && text.back() == '\0')
        text.pop_back();

    if (type == kTypeSz)
        result.text = std::move(text);
    else if (type == kTypeDword)
        result.text = dwordText(text);

    registry.closeKey(key);
    result.found = -1;
    return result;
}

std::int16_t readKeyValue(Registry& registry, std::int32_t keyRoot, const std::string& keyName,
                          const std::string& subKeyRef, std::string& keyVal)
{
    KeyValue value = queryKeyValue(registry, keyRoot, keyName, subKeyRef);
    if (value.text)
        keyVal = std::move(*value.text);
    return value.found;
}

}  // namespace talvex::reg
