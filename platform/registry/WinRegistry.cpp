#include "platform/registry/SystemRegistry.h"
#include "platform/registry/WinRegistry.h"

// After our headers: <windows.h> turns HKEY_LOCAL_MACHINE and friends into
// macros.
#include <windows.h>

namespace talvex::reg {

namespace {

// Predefined roots are 32-bit values sign-extended to a pointer, the way
// <winreg.h> builds them from LONG.
HKEY rootKey(std::int32_t root)
{
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(root)));
}

HKEY openedKey(Handle key)
{
    return reinterpret_cast<HKEY>(key);
}

}  // namespace

Status WinRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                            std::uint32_t access, Handle& key)
{
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(rootKey(root), subKey.c_str(), options, access, &opened);
    if (status == ERROR_SUCCESS)
        key = reinterpret_cast<Handle>(opened);
    return status;
}

Status WinRegistry::queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                               unsigned char* data, std::uint32_t& size)
{
    DWORD valueType = REG_NONE;
    DWORD valueSize = size;
    const LONG status =
        RegQueryValueExA(openedKey(key), valueName.c_str(), nullptr, &valueType, data, &valueSize);
    type = valueType;
    size = valueSize;
    return status;
}

Status WinRegistry::closeKey(Handle key)
{
    return RegCloseKey(openedKey(key));
}

std::unique_ptr<Registry> makeSystemRegistry()
{
    return std::make_unique<WinRegistry>();
}

}  // namespace talvex::reg
