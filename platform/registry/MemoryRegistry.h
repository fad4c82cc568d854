#pragma once

#include "platform/registry/Registry.h"

#include <map>
#include <string>
#include <utility>

namespace talvex::reg {

// Keys and values held in memory, answered as advapi32 answers: a missing key
// or value gives kFileNotFound, a read without a buffer gives the data's size
// (a size enquiry), data larger than the buffer gives kMoreData with the size
// needed. Key paths and value names compare without regard to ASCII case, as
// the registry's do. A handle names its key, not a copy of it, so a value
// replaced while the key is open reads as replaced. Options and access rights
// are not looked at.
class MemoryRegistry : public Registry {
public:
    Status openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                   std::uint32_t access, Handle& key) override;
    Status queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                      unsigned char* data, std::uint32_t& size) override;
    Status closeKey(Handle key) override;

    // Keys opened and not yet closed.
    std::size_t openHandles() const { return open_.size(); }

protected:
    explicit MemoryRegistry(Handle firstHandle = 1) : nextHandle_(firstHandle) {}

    // Adds (or replaces) a value; the key comes into being with it.
    void setValue(std::int32_t root, const std::string& subKey, const std::string& name,
                  std::uint32_t type, std::string data);
    // A key with no values.
    void addKey(std::int32_t root, const std::string& subKey);

private:
    struct Value {
        std::uint32_t type;
        std::string data;
    };
    using KeyId = std::pair<std::int32_t, std::string>;  // root, lower-case path

    std::map<KeyId, std::map<std::string, Value>> keys_;  // values by lower-case name
    std::map<Handle, KeyId> open_;
    Handle nextHandle_;
};

// ASCII lower case, the registry's way of comparing names.
std::string lowerAscii(std::string text);

}  // namespace talvex::reg
