#include "StandInRegistry.h"
#include "SystemRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace talvex::reg {

namespace {

constexpr char kMsinfoKey[] = "software\\microsoft\\shared tools\\msinfo";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string environmentPath()
{
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

}  // namespace

StandInRegistry::StandInRegistry() : usesEnvironment_(true) {}

StandInRegistry::StandInRegistry(std::string searchPath)
    : usesEnvironment_(false), searchPath_(std::move(searchPath))
{
}

std::string StandInRegistry::findSysInfoProgram() const
{
    const std::string searchPath = usesEnvironment_ ? environmentPath() : searchPath_;
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        std::string dir = searchPath.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/')
            dirs.push_back(std::move(dir));
        start = end + 1;
    }

    for (std::string_view program : kSysInfoPrograms) {
        for (const std::string& dir : dirs) {
            std::string candidate = dir;
            if (candidate.back() != '/')
                candidate += '/';
            candidate += program;
            if (isExecutableFile(candidate))
                return candidate;
        }
    }
    return {};
}

Status StandInRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t,
                                std::uint32_t, Handle& key)
{
    if (root != HKEY_LOCAL_MACHINE || lower(subKey) != kMsinfoKey)
        return kFileNotFound;
    const std::string program = findSysInfoProgram();
    if (program.empty())
        return kFileNotFound;

    Values values;
    values.emplace("path", Value{kTypeSz, program + '\0'});
    key = nextHandle_++;
    open_.emplace(key, std::move(values));
    return kSuccess;
}

Status StandInRegistry::queryValue(Handle key, const std::string& valueName, std::uint32_t& type,
                                   unsigned char* data, std::uint32_t& size)
{
    const auto it = open_.find(key);
    if (it == open_.end())
        return kInvalidHandle;
    const auto value = it->second.find(lower(valueName));
    if (value == it->second.end())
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

Status StandInRegistry::closeKey(Handle key)
{
    return open_.erase(key) == 1 ? kSuccess : kInvalidHandle;
}

std::unique_ptr<Registry> makeSystemRegistry()
{
    return std::make_unique<StandInRegistry>();
}

}  // namespace talvex::reg
