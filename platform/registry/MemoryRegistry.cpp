#include "platform/registry/MemoryRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace talvex::reg {

std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return text;
}

void MemoryRegistry::setValue(std::int32_t root, const std::string& subKey, const std::string& name,
                              std::uint32_t type, std::string data)
{
    keys_[{root, lowerAscii(subKey)}][lowerAscii(name)] = Value{type, std::move(data)};
}

void MemoryRegistry::addKey(std::int32_t root, const std::string& subKey)
{
    keys_[{root, lowerAscii(subKey)}];
}

Status MemoryRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t,
                               std::uint32_t, Handle& key)
{
    KeyId id{root, lowerAscii(subKey)};
    if (keys_.find(id) == keys_.end())
        return kFileNotFound;
    key = nextHandle_++;
    open_.emplace(key, std::move(id));
    return kSuccess;
}

Status MemoryRegistry::queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                                  unsigned char* data, std::uint32_t& size)
{
    const auto handle = open_.find(key);
    if (handle == open_.end())
        return kInvalidHandle;
    const auto& values = keys_.at(handle->second);
    const auto value = values.find(lowerAscii(valueName));
    if (value == values.end())
        return kFileNotFound;

    type = value->second.type;
    const std::string& bytes = value->second.data;
    const std::uint32_t room = size;
    size = static_cast<std::uint32_t>(bytes.size());
    if (data == nullptr)  // a size enquiry
        return kSuccess;
    if (bytes.size() > room)
        return kMoreData;
    std::memcpy(data, bytes.data(), bytes.size());
    return kSuccess;
}

Status MemoryRegistry::closeKey(Handle key)
{
    return open_.erase(key) == 1 ? kSuccess : kInvalidHandle;
}

}  // namespace talvex::reg
