#include "FakeRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace talvex::reg {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

void FakeRegistry::setValue(std::int32_t root, const std::string& subKey, const std::string& name,
                            std::uint32_t type, std::string data)
{
    keys_[{root, lower(subKey)}][lower(name)] = Value{type, std::move(data)};
}

void FakeRegistry::addKey(std::int32_t root, const std::string& subKey)
{
    keys_[{root, lower(subKey)}];
}

Status FakeRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                             std::uint32_t access, Handle& key)
{
    opens_.push_back({root, subKey, options, access});
    // KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER
    constexpr std::uint32_t kWriteRights = 0x2 | 0x4 | 0x20 | 0x10000 | 0x40000 | 0x80000;
    if (denyWrite_ && (access & kWriteRights))
        return kAccessDenied;
    KeyId id{root, lower(subKey)};
    if (keys_.find(id) == keys_.end())
        return kFileNotFound;
    key = nextHandle_++;
    open_.emplace(key, std::move(id));
    return kSuccess;
}

Status FakeRegistry::queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                                unsigned char* data, std::uint32_t& size)
{
    queries_.push_back({valueName, size});
    const auto handle = open_.find(key);
    if (handle == open_.end())
        return kInvalidHandle;
    const auto& values = keys_.at(handle->second);
    const auto value = values.find(lower(valueName));
    if (value == values.end())
        return kFileNotFound;

    type = value->second.type;
    const std::string& bytes = value->second.data;
    const std::uint32_t room = size;
    size = static_cast<std::uint32_t>(bytes.size());
    if (data == nullptr)
        return kSuccess;
    if (bytes.size() > room)
        return kMoreData;
    std::memcpy(data, bytes.data(), bytes.size());
    return kSuccess;
}

Status FakeRegistry::closeKey(Handle key)
{
    ++closes_;
    return open_.erase(key) == 1 ? kSuccess : kInvalidHandle;
}

bool FakeRegistry::wasOpened(const std::string& subKey) const
{
    const std::string wanted = lower(subKey);
    return std::any_of(opens_.begin(), opens_.end(),
                       [&](const OpenCall& call) { return lower(call.subKey) == wanted; });
}

}  // namespace talvex::reg
