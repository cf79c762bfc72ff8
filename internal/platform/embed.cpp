/*
 * Keeps one table for the whole process from path to file bytes, filled by Register and read by
 * the two lookups. It stores views and copies nothing, so the path and data given to Register must
 * outlive their use.
 */
#include "internal/platform/embed.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace telvora::platform {
namespace {

// Filled during static initialisation, read-only afterwards, so lookups need no lock.
std::map<std::string_view, std::string_view, std::less<>>& registry() {
    // Built on first use, so a registration during another source file's static initialisation
    // finds the map ready whatever the order.
    static std::map<std::string_view, std::string_view, std::less<>> files;
    return files;
}

}  // namespace

void embed_detail::Register(std::string_view path, const char* data, unsigned long long size) {
    const std::string_view bytes(data, static_cast<std::size_t>(size));
    const auto [it, inserted] = registry().emplace(path, bytes);
    if (!inserted && it->second != bytes) {
        std::fprintf(stderr, "embed: two different files registered as %.*s\n",
                     static_cast<int>(path.size()), path.data());
        std::abort();
    }
}

std::optional<std::string_view> EmbeddedFile(std::string_view path) {
    const auto& files = registry();
    if (const auto it = files.find(path); it != files.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::vector<std::string_view> EmbeddedFiles(std::string_view prefix) {
    std::vector<std::string_view> paths;
    // Sorted keys sharing a prefix stand together, so the walk can stop at the first mismatch.
    for (auto it = registry().lower_bound(prefix);
         it != registry().end() && it->first.substr(0, prefix.size()) == prefix; ++it) {
        paths.push_back(it->first);
    }
    return paths;
}

}  // namespace telvora::platform
