/*
 * Puts a recording layer over the in-memory registry: each override notes the call first and then
 * lets MemoryRegistry answer, so failed calls are recorded too.
 */
#include "tests/support/FakeRegistry.h"

#include <algorithm>

namespace talvex::reg {

Status FakeRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                             std::uint32_t access, Handle& key)
{
    opens_.push_back({root, subKey, options, access});
    // KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER
    constexpr std::uint32_t kWriteRights = 0x2 | 0x4 | 0x20 | 0x10000 | 0x40000 | 0x80000;
    // One write bit is enough for a refusal: access 0x3 meets the mask in 0x2. The key is left as
    // the caller passed it.
    if (denyWrite_ && (access & kWriteRights))
        return kAccessDenied;
    return MemoryRegistry::openKey(root, subKey, options, access, key);
}

Status FakeRegistry::queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                                unsigned char* data, std::uint32_t& size)
{
    // Noted before the base call, which takes size by reference and may change it.
    queries_.push_back({valueName, size});
    return MemoryRegistry::queryValue(key, valueName, type, data, size);
}

Status FakeRegistry::closeKey(Handle key)
{
    ++closes_;
    return MemoryRegistry::closeKey(key);
}

bool FakeRegistry::wasOpened(const std::string& subKey) const
{
    // The root is not compared, so the same path under another root matches as well.
    const std::string wanted = lowerAscii(subKey);
    return std::any_of(opens_.begin(), opens_.end(),
                       [&](const OpenCall& call) { return lowerAscii(call.subKey) == wanted; });
}

}  // namespace talvex::reg
