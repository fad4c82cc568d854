#pragma once

#include "platform/registry/MemoryRegistry.h"

#include <string>
#include <vector>

namespace talvex::reg {

// An in-memory registry for tests. It answers like advapi32 (see
// MemoryRegistry) and records every call, so that a test can tell which keys
// were opened with what, which values were read and whether every key was
// closed.
class FakeRegistry : public MemoryRegistry {
public:
    struct OpenCall {
        std::int32_t root;
        std::string subKey;
        std::uint32_t options;
        std::uint32_t access;
    };
    struct QueryCall {
        std::string valueName;
        std::uint32_t bufferSize;
    };

    FakeRegistry() : MemoryRegistry(0x100) {}

    using MemoryRegistry::addKey;
    using MemoryRegistry::setValue;
    // Refuse openings that ask for any write right, as HKLM does for a user
    // without administrator rights.
    void denyWriteAccess(bool deny) { denyWrite_ = deny; }

    Status openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                   std::uint32_t access, Handle& key) override;
    Status queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                      unsigned char* data, std::uint32_t& size) override;
    Status closeKey(Handle key) override;

    const std::vector<OpenCall>& opens() const { return opens_; }
    const std::vector<QueryCall>& queries() const { return queries_; }
    int closes() const { return closes_; }
    // Whether any opening (successful or not) asked for this key.
    bool wasOpened(const std::string& subKey) const;

private:
    std::vector<OpenCall> opens_;
    std::vector<QueryCall> queries_;
    int closes_ = 0;
    bool denyWrite_ = false;
};

}  // namespace talvex::reg
