#pragma once

#include "Registry.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace talvex::reg {

// An in-memory registry for tests. It answers like advapi32 (missing key or
// value: kFileNotFound; data larger than the buffer: kMoreData with the size
// needed) and records every call, so that a test can tell which keys were
// opened with what, which values were read and whether every key was closed.
class FakeRegistry : public Registry {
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

    // Adds (or replaces) a value; the key comes into being with it.
    void setValue(std::int32_t root, const std::string& subKey, const std::string& name,
                  std::uint32_t type, std::string data);
    // A key with no values.
    void addKey(std::int32_t root, const std::string& subKey);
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
    // Keys opened and not yet closed.
    std::size_t openHandles() const { return open_.size(); }
    // Whether any opening (successful or not) asked for this key.
    bool wasOpened(const std::string& subKey) const;

private:
    struct Value {
        std::uint32_t type;
        std::string data;
    };
    using KeyId = std::pair<std::int32_t, std::string>;  // root, lower-case path

    std::map<KeyId, std::map<std::string, Value>> keys_;
    std::map<Handle, KeyId> open_;
    Handle nextHandle_ = 0x100;
    std::vector<OpenCall> opens_;
    std::vector<QueryCall> queries_;
    int closes_ = 0;
    bool denyWrite_ = false;
};

}  // namespace talvex::reg
