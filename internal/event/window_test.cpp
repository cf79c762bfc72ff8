/*
 * Checks which parts of a fixed analysis window remain once other windows are cut out of it. The
 * table varies how the windows lie to each other and to the edges, and compares the gaps as whole
 * vectors, so their order counts as well as their bounds. A separate test holds Complement to
 * leaving its argument untouched.
 */
#include "internal/event/window.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace telvora::event {

// Found by argument-dependent lookup, so gtest prints windows readably.
void PrintTo(const Window& window, std::ostream* out);
// Bounds are printed as raw clock ticks since the epoch, not as the second offsets used in the
// tables.
void PrintTo(const Window& window, std::ostream* out) {
    *out << "[" << window.from.time_since_epoch().count() << ", "
         << window.to.time_since_epoch().count() << ")";
}

namespace {

platform::Time at(int seconds) { return platform::Time{} + std::chrono::seconds(seconds); }

Window span(int from, int to) { return {at(from), at(to)}; }

TEST(ComplementTest, Table) {
    struct Case {
        std::string_view name;
        std::vector<Window> windows;
        std::vector<Window> want;
    };
    // The analysis window is [100, 200) in every case.
    const Case cases[] = {
        {"no windows", {}, {span(100, 200)}},
        {"one inside", {span(120, 130)}, {span(100, 120), span(130, 200)}},
        {"unsorted input",
         {span(170, 180), span(120, 130)},
         {span(100, 120), span(130, 170), span(180, 200)}},
        {"overlapping merge", {span(120, 150), span(140, 160)}, {span(100, 120), span(160, 200)}},
        {"nested merge", {span(120, 180), span(130, 140)}, {span(100, 120), span(180, 200)}},
        {"touching windows leave no gap",
         {span(120, 140), span(140, 160)},
         {span(100, 120), span(160, 200)}},
        {"reaching beyond to leaves no trailing gap", {span(150, 300)}, {span(100, 150)}},
        {"starting before from", {span(50, 120)}, {span(120, 200)}},
        {"covering everything", {span(0, 300)}, {}},
        {"exactly the window", {span(100, 200)}, {}},
        {"entirely before", {span(10, 100)}, {span(100, 200)}},
        {"entirely after", {span(200, 250)}, {span(100, 200)}},
        {"inverted window ignored",
         {span(150, 120), span(160, 170)},
         {span(100, 160), span(170, 200)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the touching row the cursor moves from 100 to 140; the next window starts exactly
        // there, so no empty gap is added and the cursor goes on to 160.
        EXPECT_EQ(Complement(at(100), at(200), c.windows), c.want);
    }
}

// The windows are given out of order on purpose: an already sorted input would look the same after
// a sort in place.
TEST(ComplementTest, LeavesInputUnsorted) {
    const std::vector<Window> windows = {span(170, 180), span(120, 130)};
    const std::vector<Window> copy = windows;
    (void)Complement(at(100), at(200), windows);
    EXPECT_EQ(windows, copy);
}

}  // namespace
}  // namespace telvora::event
