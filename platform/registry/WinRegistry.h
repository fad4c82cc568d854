/*
 * Declares the Windows implementation of the Registry interface: the Handle that openKey yields is
 * what queryValue reads through, and closeKey takes it when the caller is done.
 */
#pragma once

#include "platform/registry/Registry.h"

namespace talvex::reg {

// advapi32's registry, through the system-code-page ("A") calls.
class WinRegistry : public Registry {
public:
    Status openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                   std::uint32_t access, Handle& key) override;
    Status queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                      unsigned char* data, std::uint32_t& size) override;
    Status closeKey(Handle key) override;
};

}  // namespace talvex::reg
