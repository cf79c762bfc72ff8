// Length limits of the texts sent to Telegram, the cut that enforces them and the trimming of typed
// values; private to the module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvora::chat::detail {

inline constexpr std::size_t kTitleLimit = 200;
inline constexpr std::size_t kBodyLimit = 3000;
inline constexpr std::size_t kFieldLimit = 300;
inline constexpr std::size_t kReplyLimit = 4000;
inline constexpr std::size_t kDescriptionLimit = 512;
inline constexpr std::size_t kShortDescriptionLimit = 120;

// text when it has at most limit code points; else its first limit-1 and "…" (limit in all).
std::string Cut(std::string_view text, std::size_t limit);

}  // namespace telvora::chat::detail
