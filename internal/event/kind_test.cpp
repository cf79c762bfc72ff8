/*
 * Table-driven checks of the kind vocabulary: one table runs kinds through their name and both
 * predicates, the other turns names back into kinds. Values cast from outside the enum and names
 * that match no entry exercise the fallback to transition.
 */
#include "internal/event/kind.h"

#include <gtest/gtest.h>

#include <string_view>

namespace telvora::event {
namespace {

TEST(KindTest, NamesAndPredicates) {
    struct Case {
        Kind kind;
        std::string_view name;
        bool boundary;
        bool informational;
    };
    // 7 is the first value past the name table and 255 the largest the uint8_t holds; both have to
    // print as transition and answer false to both predicates.
    const Case cases[] = {
        {Kind::kTransition, "transition", false, false},
        {Kind::kStart, "start", false, false},
        {Kind::kStop, "stop", true, false},
        {Kind::kRemove, "remove", true, false},
        {Kind::kAudioSilence, "audio_silence", false, true},
        {Kind::kAudioSilenceEnd, "audio_silence_end", false, true},
        {Kind::kScte35, "scte35", false, true},
        {static_cast<Kind>(7), "transition", false, false},
        {static_cast<Kind>(9), "transition", false, false},
        {static_cast<Kind>(255), "transition", false, false},
    };
    for (const Case& c : cases) {
        // Traced as a number because the out-of-range rows share the name "transition", which
        // would not tell them apart.
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(Name(c.kind), c.name);
        EXPECT_EQ(Boundary(c.kind), c.boundary);
        EXPECT_EQ(Informational(c.kind), c.informational);
    }
}

TEST(KindTest, FromName) {
    struct Case {
        std::string_view name;
        Kind want;
    };
    const Case cases[] = {
        {"transition", Kind::kTransition},
        {"start", Kind::kStart},
        {"stop", Kind::kStop},
        {"remove", Kind::kRemove},
        {"audio_silence", Kind::kAudioSilence},
        {"audio_silence_end", Kind::kAudioSilenceEnd},
        {"scte35", Kind::kScte35},
        // Exact matching only: case, prefixes and the empty name fall back to transition.
        {"Stop", Kind::kTransition},
        {"SCTE35", Kind::kTransition},
        {"audio_silence_", Kind::kTransition},
        {"", Kind::kTransition},
        {"unknown", Kind::kTransition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KindFromName(c.name), c.want);
    }
}

}  // namespace
}  // namespace telvora::event
