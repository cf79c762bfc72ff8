/*
 * Checks that AnswerCache repeats a stored answer while it is fresh, makes a new one once its time
 * or its room has run out, and runs the producer once for requests that arrive together. The
 * producers count their own runs, and in the first test that count ends the body, so "a5" shows
 * that the fifth run made it.
 */
#include "internal/hub/web/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;

TEST(AnswerCacheTest, KeepsSharesAndForgets) {
    AnswerCache cache(10s, 2);
    int made = 0;
    const auto ask = [&](const std::string& key, int status = 200) {
        platform::http::Response response;
        cache.Answer(key, response, [&](platform::http::Response& out) {
            ++made;
            out.SetStatus(status);
            out.SetHeader("Content-Type", "application/json; charset=utf-8");
            out.SetBody(key + std::to_string(made));
        });
        return response.Body();
    };
    EXPECT_EQ(ask("a"), "a1");
    EXPECT_EQ(ask("a"), "a1");  // kept
    EXPECT_EQ(ask("b", 500), "b2");
    EXPECT_EQ(ask("b"), "b3");  // a failure is not kept
    // The cache has room for two and holds a1 and b3, since the failed b2 was not stored. Keeping
    // c4 pushes out a1, so the next ask for "a" runs the producer again.
    EXPECT_EQ(ask("c"), "c4");  // room made: the oldest goes
    EXPECT_EQ(ask("a"), "a5");
    cache.Clear();
    EXPECT_EQ(ask("a"), "a6");

    AnswerCache gone(0ms, 4);
    made = 0;
    platform::http::Response response;
    // Past its time an answer is made anew.
    for (int round = 0; round < 2; ++round) {
        gone.Answer("x", response, [&](platform::http::Response& out) {
            ++made;
            out.SetStatus(200);
        });
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(made, 2);
}

TEST(AnswerCacheTest, RequestsAtOnceMakeOneAnswer) {
    AnswerCache cache(10s, 8);
    std::atomic<int> made{0};
    {
        // The jthreads join when this vector leaves the block, so made is read only after all
        // eight askers have finished.
        std::vector<std::jthread> askers;
        for (int asker = 0; asker < 8; ++asker) {
            askers.emplace_back([&] {
                platform::http::Response response;
                cache.Answer("same", response, [&](platform::http::Response& out) {
                    ++made;
                    std::this_thread::sleep_for(50ms);
                    out.SetStatus(200);
                    out.SetBody("once");
                });
                EXPECT_EQ(response.Body(), "once");
            });
        }
    }
    EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace telvora::hub::web
