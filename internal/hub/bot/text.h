// The Telegram bot's text handling: reading a command out of a message, and cutting a long HTML
// reply so that Telegram still accepts it. Pure functions; depends on the platform's text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace telvora::hub::bot {

// A reply never holds more code points than this. The client cuts blindly above 4000 (which can
// split a tag and make Telegram refuse the whole message); staying under it leaves that cut unused.
inline constexpr std::size_t kReplyRunes = 3900;

struct BotCommand {
    // Lower case, without the slash and without the "@botname" part; may be empty ("/").
    std::string name;
    // The "@botname" part in lower case, empty when the command names no bot.
    std::string bot;
    // The words after the command, joined by single blanks.
    std::string argument;
};

// The command a message carries: text that begins with "/", or whose first word is a known word
// (button data and plain words such as "sla" work without the slash). False when there is none.
bool ParseCommand(std::string_view text, BotCommand& command);

// The menu's command a name stands for: "start" and "help" mean "ayuda"; every other name means
// itself.
std::string_view CanonicalCommand(std::string_view name);
// A name of the menu, "start", "help" or "id".
bool KnownWord(std::string_view name);

// text split at Unicode white space, empty words dropped.
std::vector<std::string_view> SplitWords(std::string_view text);

// A reply made of whole elements, so that a long one is cut between elements: head, then the
// items, then, when some are left out, more_prefix + how many + more_suffix, then tail. Each
// item must be balanced HTML on its own.
struct Listing {
    std::string head;
    std::vector<std::string> items;
    // Items left out before any cut (a list shows its first rows only).
    std::size_t hidden = 0;
    std::string more_prefix = "\n…y ";
    std::string more_suffix = " más (en el tablero)";
    std::string tail;
};

// The listing as one reply of at most limit code points: as many leading items as fit, and the
// count of those left out. When even the head and tail do not fit, CutHTML of the whole.
std::string FitListing(const Listing& listing, std::size_t limit = kReplyRunes);

// html cut to at most limit code points, never inside a tag or an entity: at the last line break
// that fits when there is one, else at the last character that fits; the tags still open there are
// closed and "…" marks the cut. html that fits is returned as it is.
std::string CutHTML(std::string_view html, std::size_t limit = kReplyRunes);

}  // namespace telvora::hub::bot
