#include "internal/hub/web/read_gate.h"

#include <gtest/gtest.h>

#include <thread>

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;

TEST(ReadGateTest, BoundsReadsInAllAndPerUser) {
    ReadGate gate(3, 2, 0ms);
    const auto ctx = platform::Context::Background();
    auto first = gate.Enter("ana", ctx);
    auto second = gate.Enter("ana", ctx);
    ASSERT_TRUE(first && second);
    // Her third read is refused while another user still has room.
    EXPECT_FALSE(gate.Enter("ana", ctx));
    auto other = gate.Enter("bruno", ctx);
    ASSERT_TRUE(other);
    // The gate is full now, for everyone.
    EXPECT_FALSE(gate.Enter("carla", ctx));
    EXPECT_EQ(gate.Running(), 3u);
    first.reset();
    EXPECT_TRUE(gate.Enter("carla", ctx));
    EXPECT_EQ(gate.Running(), 2u);
}

TEST(ReadGateTest, AWaitingReadTakesTheRoomOneLeaves) {
    ReadGate gate(1, 1, 10s);
    const auto ctx = platform::Context::Background();
    auto held = gate.Enter("ana", ctx);
    ASSERT_TRUE(held);
    std::jthread release([&] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    EXPECT_TRUE(gate.Enter("bruno", ctx));
    // A read whose request has ended stops waiting.
    auto again = gate.Enter("ana", ctx);
    ASSERT_TRUE(again);
    EXPECT_FALSE(gate.Enter("bruno", ctx.WithTimeout(50ms)));
}

}  // namespace
}  // namespace telvora::hub::web
