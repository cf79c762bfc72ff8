/*
 * Converts event kinds to and from their names through one table indexed by the enum's numeric
 * value, so both directions and the known-name check agree.
 */
#include "internal/event/kind.h"

#include <array>
#include <ostream>

namespace telvora::event {
namespace {

// Position equals the enumerator's value: kStop is 2, so "stop" sits at index 2. Reordering either
// one alone would mislabel events.
constexpr std::array<std::string_view, 7> kNames = {
    "transition", "start", "stop", "remove", "audio_silence", "audio_silence_end", "scte35",
};

}  // namespace

std::string_view Name(Kind kind) {
    const auto value = static_cast<std::size_t>(kind);
    return value < kNames.size() ? kNames[value] : kNames[0];
}

bool Boundary(Kind kind) { return kind == Kind::kStop || kind == Kind::kRemove; }

bool Informational(Kind kind) {
    return kind == Kind::kAudioSilence || kind == Kind::kAudioSilenceEnd || kind == Kind::kScte35;
}

Kind KindFromName(std::string_view name) {
    for (std::size_t index = 0; index < kNames.size(); ++index) {
        if (kNames[index] == name) {
            return static_cast<Kind>(index);
        }
    }
    // An unknown name gives the same result as "transition"; KnownName tells them apart.
    return Kind::kTransition;
}

bool KnownName(std::string_view name) {
    for (const std::string_view known : kNames) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

std::ostream& operator<<(std::ostream& out, Kind kind) { return out << Name(kind); }

}  // namespace telvora::event
