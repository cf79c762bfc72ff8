/*
 * Keeps finished results in a map by key and lets one caller per key do the work while others with
 * that key wait on a condition variable. A caller puts an unready entry in the map under the
 * mutex, works with the mutex released, then locks again to publish or remove the entry and wake
 * the waiters. Clear raises a generation number, which each entry records at its start, so work
 * begun before a Clear is not kept.
 */
#include "internal/hub/web/answer_cache.h"

#include <algorithm>
#include <optional>

namespace telvora::hub::web {

void AnswerCache::copy(const Entry& entry, platform::http::Response& response) {
    response.SetStatus(entry.status);
    response.SetHeader("Content-Type", entry.content_type);
    if (!entry.content_encoding.empty()) {
        response.SetHeader("Content-Encoding", entry.content_encoding);
    }
    response.SetBody(entry.body);
}

// Must not be called again with the same key from inside make: that call would wait for an entry
// its own thread has yet to finish.
void AnswerCache::Answer(const std::string& key,
                         platform::http::Response& response,
                         const std::function<void(platform::http::Response&)>& make) {
    std::shared_ptr<Entry> entry;
    {
        std::unique_lock lock(mu_);
        // Taken once, before any wait. An answer finished during the wait has a later time, so its
        // age comes out negative and passes the test against keep_.
        const auto now = std::chrono::steady_clock::now();
        for (;;) {
            auto found = entries_.find(key);
            if (found == entries_.end()) {
                break;
            }
            if (found->second->ready) {
                if (now - found->second->made <= keep_) {
                    copy(*found->second, response);
                    return;
                }
                entries_.erase(found);
                break;
            }
            // Being made by another request: its answer will do.
            made_.wait(lock);
        }
        // If all entries are still being made, nothing is dropped and the map grows past most_.
        if (entries_.size() >= most_) {
            // The oldest ready answer makes room; one being made is never dropped.
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second->ready &&
                    (oldest == entries_.end() || it->second->made < oldest->second->made)) {
                    oldest = it;
                }
            }
            if (oldest != entries_.end()) {
                entries_.erase(oldest);
            }
        }
        entry = std::make_shared<Entry>();
        entry->generation = generation_;
        entries_[key] = entry;
    }
    try {
        make(response);
    } catch (...) {
        std::lock_guard lock(mu_);
        // Erasing by key is enough: unready entries are removed by their own maker alone, so this
        // is still the one put in above. Left there, it would keep waiters blocked for good.
        entries_.erase(key);
        made_.notify_all();
        throw;
    }
    std::lock_guard lock(mu_);
    // Begun at generation 3 with one Clear since, the entry holds 3 against 4: its own caller
    // still gets the response, but it is not kept.
    if (response.Status() == 200 && entry->generation == generation_) {
        // Age counts from the end of the work, so a slow make does not shorten the time kept.
        entry->made = std::chrono::steady_clock::now();
        entry->ready = true;
        entry->status = response.Status();
        entry->content_type = std::string(response.Header("Content-Type"));
        entry->content_encoding = std::string(response.Header("Content-Encoding"));
        entry->body = response.Body();
    } else if (auto found = entries_.find(key); found != entries_.end() && found->second == entry) {
        // A failure (or an answer begun before a change) is not kept: those waiting make the
        // answer themselves.
        entries_.erase(found);
    }
    made_.notify_all();
}

void AnswerCache::Clear() {
    std::lock_guard lock(mu_);
    // Answers being made are not kept when ready: they may have read what was there before.
    ++generation_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second->ready ? entries_.erase(it) : std::next(it);
    }
}

platform::Result<std::shared_ptr<const RowsCache::Rows>> RowsCache::Get(
    const std::string& key, const std::function<platform::Result<Rows>()>& read) {
    std::shared_ptr<Entry> entry;
    {
        std::unique_lock lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        // Reads past their time go, so a scope or window no longer asked for holds nothing.
        for (auto it = entries_.begin(); it != entries_.end();) {
            // With a keep_ of 5000 ms, a read aged exactly 5000 ms stays and an older one goes.
            it = it->second->ready && now - it->second->made > keep_ ? entries_.erase(it)
                                                                     : std::next(it);
        }
        for (;;) {
            auto found = entries_.find(key);
            if (found == entries_.end()) {
                break;
            }
            if (found->second->ready) {
                // No age test is needed: the sweep has removed old reads, and one finished during
                // a wait is newer still. The shared pointer keeps the rows alive after their entry
                // is erased.
                return found->second->rows;
            }
            made_.wait(lock);
        }
        entry = std::make_shared<Entry>();
        entry->generation = generation_;
        entries_[key] = entry;
    }
    std::optional<platform::Result<Rows>> read_rows;
    try {
        read_rows.emplace(read());
    } catch (...) {
        std::lock_guard lock(mu_);
        entries_.erase(key);
        made_.notify_all();
        throw;
    }
    platform::Result<Rows>& rows = *read_rows;
    std::lock_guard lock(mu_);
    auto found = entries_.find(key);
    if (!rows || entry->generation != generation_) {
        if (found != entries_.end() && found->second == entry) {
            entries_.erase(found);
        }
        made_.notify_all();
        if (!rows) {
            // The error goes to this caller alone; those waiting find no entry, and one of them
            // reads again.
            return rows.error();
        }
        return std::make_shared<const Rows>(std::move(*rows));
    }
    entry->rows = std::make_shared<const Rows>(std::move(*rows));
    entry->made = std::chrono::steady_clock::now();
    entry->ready = true;
    made_.notify_all();
    return entry->rows;
}

void RowsCache::Clear() {
    std::lock_guard lock(mu_);
    ++generation_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second->ready ? entries_.erase(it) : std::next(it);
    }
}

}  // namespace telvora::hub::web
