// Answers of the summary-first reads kept for a few seconds and shared: every open dashboard asks
// the same summary every poll, and each would otherwise read the whole fleet anew. A request that
// comes while the same answer is being made waits for it instead of making it again. Plain C++.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/hub/pgstore/reads.h"
#include "internal/platform/error.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {

class AnswerCache {
public:
    // Answers are kept for `keep`, at most `most` of them (the oldest go first).
    AnswerCache(std::chrono::milliseconds keep, std::size_t most) : keep_(keep), most_(most) {}

    // The answer under key: a kept one, copied into response, or the one make writes into it
    // (kept when its status is 200).
    void Answer(const std::string& key,
                platform::http::Response& response,
                const std::function<void(platform::http::Response&)>& make);

    // Forgets every kept answer (after a change that they may show).
    void Clear();

private:
    struct Entry {
        std::chrono::steady_clock::time_point made;
        bool ready = false;
        std::uint64_t generation = 0;  // Clear() calls before it was begun
        int status = 0;
        std::string content_type;
        std::string content_encoding;
        std::string body;
    };
    static void copy(const Entry& entry, platform::http::Response& response);

    const std::chrono::milliseconds keep_;
    const std::size_t most_;
    std::mutex mu_;
    std::condition_variable made_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::uint64_t generation_ = 0;
};

// The rows of one fleet read (one scope and window), kept for a few seconds and shared by every
// answer made from them: the summary, the problem list and each expanded agent then cost one read
// of the fleet between them, not one each. A read asked while the same one runs waits for it.
class RowsCache {
public:
    using Rows = std::vector<pgstore::FleetStream>;
    explicit RowsCache(std::chrono::milliseconds keep) : keep_(keep) {}

    // The rows under key: kept ones, or those read() gives (kept when it succeeds).
    platform::Result<std::shared_ptr<const Rows>> Get(
        const std::string& key, const std::function<platform::Result<Rows>()>& read);
    // Forgets every kept read (after a change that they may show).
    void Clear();

private:
    struct Entry {
        std::chrono::steady_clock::time_point made;
        bool ready = false;
        std::uint64_t generation = 0;
        std::shared_ptr<const Rows> rows;
    };

    const std::chrono::milliseconds keep_;
    std::mutex mu_;
    std::condition_variable made_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::uint64_t generation_ = 0;
};

}  // namespace telvora::hub::web
