/*
 * Checks the in-memory registry through the calls its users make: open a key, query a value, close
 * the handle. A table of cases covers how a query reports status, size and type for different
 * buffers, and separate tests cover key lookup, the life of handles and values replaced while a
 * key is open. Each test fills a Store of its own, so no state passes between them.
 */
#include "platform/registry/MemoryRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace talvex::reg;

namespace {

constexpr char kKey[] = "SOFTWARE\\Vendor\\Tool";

// The using lines make the two filling methods callable from the tests, whatever access the base
// gives them.
class Store : public MemoryRegistry {
public:
    using MemoryRegistry::addKey;
    using MemoryRegistry::setValue;
};

struct QueryCase {
    const char* name;
    std::string stored;                 // the value "Data" of kKey, type kTypeSz
    const char* asked;                  // the value name queried
    std::optional<std::uint32_t> room;  // the buffer's size; none: no buffer
    Status status;
    // size goes in as the room and comes back as the value's length, also when the room was too
    // small. A missing value leaves it as it was.
    std::uint32_t sizeAfter;
    bool copied;  // the stored bytes are in the buffer
};

// gtest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class MemoryRegistryQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(MemoryRegistryQuery, AnswersSizeAndDataAsTheSystemDoes)
{
    const QueryCase& c = GetParam();
    Store store;
    // Creates the key as well, so no addKey is needed before opening it.
    store.setValue(HKEY_LOCAL_MACHINE, kKey, "Data", kTypeSz, c.stored);
    Handle key = 0;
    ASSERT_EQ(store.openKey(HKEY_LOCAL_MACHINE, kKey, 0, 0x20019, key), kSuccess);

    // The extra byte also keeps the vector from being empty, so data() isn't null with a room of
    // 0. That separates "no room" from "no buffer", which must answer differently.
    std::vector<unsigned char> buffer(c.room.value_or(0) + 1, 0xEE);  // one guard byte
    std::uint32_t size = c.room.value_or(0);
    std::uint32_t type = kTypeNone;
    EXPECT_EQ(store.queryValue(key, c.asked, type, c.room ? buffer.data() : nullptr, size), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    // The type is reported even when the data didn't fit.
    EXPECT_EQ(type, c.status == kFileNotFound ? kTypeNone : kTypeSz);
    if (c.copied) {
        EXPECT_EQ(std::memcmp(buffer.data(), c.stored.data(), c.stored.size()), 0);
    }
    if (c.room) {
        EXPECT_EQ(buffer[*c.room], 0xEE) << "wrote past the buffer";
    }
    EXPECT_EQ(store.closeKey(key), kSuccess);
}

// The explicit length 4 keeps the closing zero byte, which counts towards the size. An empty value
// fits into no room, so that row succeeds where "x" gets kMoreData.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryRegistryQuery,
    ::testing::Values(
        QueryCase{"SizeEnquiryWithoutBuffer", std::string("abc\0", 4), "Data", std::nullopt, kSuccess, 4, false},
        QueryCase{"ExactFit", std::string("abc\0", 4), "Data", 4, kSuccess, 4, true},
        QueryCase{"RoomToSpare", std::string("abc\0", 4), "Data", 16, kSuccess, 4, true},
        QueryCase{"OneByteShort", std::string("abc\0", 4), "Data", 3, kMoreData, 4, false},
        QueryCase{"NoRoomAtAll", "x", "Data", 0, kMoreData, 1, false},
        QueryCase{"EmptyValueInNoRoom", "", "Data", 0, kSuccess, 0, false},
        QueryCase{"NameIgnoresCase", "abc", "dATA", 8, kSuccess, 3, true},
        QueryCase{"MissingValueLeavesSize", "abc", "Other", 8, kFileNotFound, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryRegistryKeys, OpenFindsKeysByRootAndCaseFreePathAndHandlesCloseOnce)
{
    Store store;
    store.addKey(HKEY_LOCAL_MACHINE, kKey);
    Handle other = 0;
    EXPECT_EQ(store.openKey(HKEY_CURRENT_USER, kKey, 0, 0, other), kFileNotFound);
    // Adding the full path doesn't make its parent a key that can be opened.
    EXPECT_EQ(store.openKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, 0, other), kFileNotFound);

    Handle first = 0;
    Handle second = 0;
    ASSERT_EQ(store.openKey(HKEY_LOCAL_MACHINE, kKey, 0, 0, first), kSuccess);
    ASSERT_EQ(store.openKey(HKEY_LOCAL_MACHINE, "software\\vendor\\TOOL", 0, 0, second), kSuccess);
    EXPECT_NE(first, second);
    EXPECT_EQ(store.openHandles(), 2u);

    std::uint32_t type = kTypeNone;
    std::uint32_t size = 0;
    EXPECT_EQ(store.queryValue(first, "Data", type, nullptr, size), kFileNotFound);
    EXPECT_EQ(store.closeKey(first), kSuccess);
    EXPECT_EQ(store.closeKey(first), kInvalidHandle);
    // The key is still open through second, yet the closed handle stays refused: validity belongs
    // to the handle, not the key.
    EXPECT_EQ(store.queryValue(first, "Data", type, nullptr, size), kInvalidHandle);
    EXPECT_EQ(store.closeKey(second), kSuccess);
    EXPECT_EQ(store.openHandles(), 0u);
}

// The handle reads the store as it is now, not a copy from the time of opening. "DATA" replaces
// "Data", type included, since names ignore case.
TEST(MemoryRegistryKeys, AValueReplacedWhileOpenReadsAsReplaced)
{
    Store store;
    store.setValue(HKEY_LOCAL_MACHINE, kKey, "Data", kTypeSz, "old");
    Handle key = 0;
    ASSERT_EQ(store.openKey(HKEY_LOCAL_MACHINE, kKey, 0, 0, key), kSuccess);
    store.setValue(HKEY_LOCAL_MACHINE, kKey, "DATA", kTypeDword, std::string("\x01\x00\x00\x00", 4));

    unsigned char buffer[8] = {};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = kTypeNone;
    EXPECT_EQ(store.queryValue(key, "data", type, buffer, size), kSuccess);
    EXPECT_EQ(type, kTypeDword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 0x01);
    store.closeKey(key);
}

}  // namespace
