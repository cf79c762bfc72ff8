// Event kinds: what an agent's event records (a change of health, or a marker).
// Pure vocabulary: depends on the standard library only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace telvora::event {

// Travels and is stored as its name; values outside the table print as "transition".
enum class Kind : std::uint8_t {
    kTransition = 0,
    kStart = 1,
    kStop = 2,
    kRemove = 3,
    kAudioSilence = 4,
    kAudioSilenceEnd = 5,
    kScte35 = 6,
};

// "transition", "start", "stop", "remove", "audio_silence", "audio_silence_end", "scte35".
std::string_view Name(Kind kind);

// True for stop and remove: observation of the stream ends there.
bool Boundary(Kind kind);

// True for audio_silence, audio_silence_end and scte35: markers that carry no change of health.
bool Informational(Kind kind);

// Exact, case-sensitive match against the names; anything else is transition.
Kind KindFromName(std::string_view name);

// True when name is one of the names above, exactly.
bool KnownName(std::string_view name);

std::ostream& operator<<(std::ostream& out, Kind kind);

}  // namespace telvora::event
