/*
 * Turns a chat message into a command and shrinks a long reply to a limit. ParseCommand trims the
 * text, splits it with SplitWords and asks KnownWord about the first word when there is no slash.
 * FitListing builds a reply from whole items and hands it to CutHTML only when not even zero items
 * fit; CutHTML then scans the markup and tracks the open tags. Limits are counted in code points,
 * while positions inside the text are bytes. Nothing is kept between calls, and the word and tag
 * views point into the caller's text, which has to outlive them.
 */
#include "internal/hub/bot/text.h"

#include <array>
#include <optional>

#include "internal/platform/text.h"

namespace telvora::hub::bot {
namespace {

// The words that are commands without a slash: the menu, its aliases and "id".
constexpr std::array<std::string_view, 12> kKnownWords = {
    "estado", "problemas", "incidentes",  "sla",   "reporte", "agentes",
    "avisos", "ayuda",     "desvincular", "start", "help",    "id",
};

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerASCII(c);
    }
    return out;
}

// The tag's name: the letters after "<" or "</".
std::string_view tagName(std::string_view tag) {
    // "</b>" starts at 2 and gives "b", "<a href=...>" stops at the blank and gives "a", and "<>"
    // gives an empty name.
    std::size_t start = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
    std::size_t end = start;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '/' &&
           tag[end] != '\t' && tag[end] != '\n') {
        ++end;
    }
    return tag.substr(start, end - start);
}

// The length of what closeAll would append, so the two have to change together: open "b" and
// "code" cost 4 + 7 = 11. Bytes stand for code points here, which holds for ASCII tag names.
std::size_t closingRunes(const std::vector<std::string_view>& open) {
    std::size_t runes = 0;
    for (std::string_view name : open) {
        runes += name.size() + 3;  // "</" name ">"
    }
    return runes;
}

// Walks from the innermost tag outwards, so open "b", "i" becomes "</i></b>" and the nesting stays
// valid.
std::string closeAll(const std::vector<std::string_view>& open) {
    std::string out;
    for (auto name = open.rbegin(); name != open.rend(); ++name) {
        out.append("</").append(*name).append(">");
    }
    return out;
}

// Empty for zero, so a complete listing carries no count line.
std::string moreLine(const Listing& listing, std::size_t left_out) {
    if (left_out == 0) {
        return {};
    }
    return listing.more_prefix + std::to_string(left_out) + listing.more_suffix;
}

}  // namespace

std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const platform::DecodedRune rune = platform::DecodeRune(text.substr(at));
        // The replacement character is ruled out before IsSpace is asked, so it counts as part of
        // a word.
        const bool space = rune.rune != platform::kReplacementChar && platform::IsSpace(rune.rune);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        // The loop moves on by the decoded size and so relies on it being at least one byte for
        // non-empty text.
        at += rune.size;
    }
    // The last word has no white space after it to end it inside the loop.
    if (start != std::string_view::npos) {
        words.push_back(text.substr(start));
    }
    return words;
}

bool KnownWord(std::string_view name) {
    for (std::string_view word : kKnownWords) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

std::string_view CanonicalCommand(std::string_view name) {
    if (name == "start" || name == "help") {
        return "ayuda";
    }
    return name;
}

// command is written only once the text is accepted; on false it keeps what the caller had in it.
bool ParseCommand(std::string_view text, BotCommand& command) {
    text = platform::TrimSpace(text);
    if (text.empty()) {
        return false;
    }
    const std::vector<std::string_view> words = SplitWords(text);
    const bool slash = text.front() == '/';
    std::string_view first = words.front();
    // For "/ foo" this leaves an empty first word, which is still a command, with "foo" as its
    // argument.
    if (slash) {
        first.remove_prefix(1);
    }
    std::string word = lowerASCII(first);
    std::string bot;
    // Split before the KnownWord test, so that "estado@otro_bot" is looked up as "estado". The bot
    // part is copied out before resize drops it.
    if (const std::size_t at = word.find('@'); at != std::string::npos) {
        bot = word.substr(at + 1);
        word.resize(at);
    }
    if (!slash && !KnownWord(word)) {
        return false;
    }
    command.name = std::move(word);
    command.bot = std::move(bot);
    command.argument.clear();
    // Taken from the original words, not from the lower-cased copy, so an argument keeps its
    // capitals.
    for (std::size_t index = 1; index < words.size(); ++index) {
        if (index > 1) {
            command.argument.push_back(' ');
        }
        command.argument.append(words[index]);
    }
    return true;
}

std::string CutHTML(std::string_view html, std::size_t limit) {
    if (platform::RuneCount(html) <= limit) {
        return std::string(html);
    }
    // Below two there is no room for a character and the mark together.
    if (limit < 2) {
        return limit == 1 ? "…" : "";
    }
    std::vector<std::string_view> open;
    std::size_t runes = 0;
    // The last place to cut: anywhere, and before a line break ("\n…" then ends the reply).
    std::size_t cut_any = 0;
    std::vector<std::string_view> open_any;
    std::optional<std::size_t> cut_line;
    std::vector<std::string_view> open_line;

    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t closing = closingRunes(open);
        // Text and closing tags only grow together, so once nothing fits, nothing later will.
        if (runes + closing + 1 > limit) {
            break;
        }
        // Recorded before the token at this position is consumed, so a cut here keeps only what
        // precedes it, and open_any holds the tags to close at that point.
        cut_any = at;
        open_any = open;
        // Two code points are reserved, for the line break and the mark: "ab\ncd" with limit 4
        // gives "ab\n…".
        if (html[at] == '\n' && runes + closing + 2 <= limit) {
            cut_line = at;
            open_line = open;
        }
        // Zero means that no whole tag or entity starts here, so a lone "<" or "&" is taken as one
        // ordinary character below.
        std::size_t size = 0;
        if (html[at] == '<') {
            if (const std::size_t end = html.find('>', at); end != std::string_view::npos) {
                const std::string_view tag = html.substr(at, end - at + 1);
                const std::string_view name = tagName(tag);
                if (tag.size() > 1 && tag[1] == '/') {
                    // Close the innermost tag of that name, and whatever was left open inside it.
                    for (std::size_t depth = open.size(); depth > 0; --depth) {
                        if (open[depth - 1] == name) {
                            open.resize(depth - 1);
                            break;
                        }
                    }
                } else if (!name.empty() && tag[tag.size() - 2] != '/') {
                    // Self-closing tags such as "<br/>" do not get here, as they need no closing
                    // tag later.
                    open.push_back(name);
                }
                size = tag.size();
            }
        } else if (html[at] == '&') {
            // An entity is &name; or &#digits; — short, and never split.
            if (const std::size_t end = html.find(';', at);
                end != std::string_view::npos && end - at <= 10) {
                size = end - at + 1;
            }
        }
        if (size == 0) {
            size = platform::DecodeRune(html.substr(at)).size;
        }
        runes += platform::RuneCount(html.substr(at, size));
        at += size;
    }
    // A line break wins even when cutting at a character would keep more text.
    if (cut_line) {
        return std::string(html.substr(0, *cut_line)) + closeAll(open_line) + "\n…";
    }
    return std::string(html.substr(0, cut_any)) + closeAll(open_any) + "…";
}

std::string FitListing(const Listing& listing, std::size_t limit) {
    std::string whole = listing.head;
    for (const std::string& item : listing.items) {
        whole += item;
    }
    whole += moreLine(listing, listing.hidden);
    whole += listing.tail;
    if (platform::RuneCount(whole) <= limit) {
        return whole;
    }
    // The most leading items that fit beside the head, the count of the rest, and the tail.
    const std::size_t total = listing.items.size();
    const std::size_t fixed = platform::RuneCount(listing.head) + platform::RuneCount(listing.tail);
    std::optional<std::size_t> shown;
    std::size_t items_runes = 0;
    // A count that does not fit does not end the search, because the count line may shrink: going
    // from 10 left out to 9 saves a digit. Only head, tail and items passing the limit by
    // themselves do.
    for (std::size_t count = 0; count <= total; ++count) {
        if (count > 0) {
            items_runes += platform::RuneCount(listing.items[count - 1]);
        }
        if (fixed + items_runes > limit) {
            break;
        }
        const std::string more = moreLine(listing, listing.hidden + total - count);
        if (fixed + items_runes + platform::RuneCount(more) <= limit) {
            shown = count;
        }
    }
    if (!shown) {
        return CutHTML(whole, limit);
    }
    std::string reply = listing.head;
    for (std::size_t index = 0; index < *shown; ++index) {
        reply += listing.items[index];
    }
    // With 200 items, 7 hidden and 20 shown this reports 187.
    reply += moreLine(listing, listing.hidden + total - *shown);
    reply += listing.tail;
    return reply;
}

}  // namespace telvora::hub::bot
