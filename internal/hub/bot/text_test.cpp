/*
 * Tests command parsing, HTML cutting and listing fitting through the public functions. Parsing
 * runs over a table of messages, while the cutting tests combine exact strings with a sweep over
 * limits. validHTML is a small independent checker that the CutHTML and FitListing tests share,
 * and listingOf builds the listings for the latter. Expected counts are worked out from the reply
 * itself, so they do not depend on how many items happen to fit.
 */
#include "internal/hub/bot/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text.h"

namespace telvora::hub::bot {
namespace {

// One row of the parsing table; name only labels a failure. The last three fields are compared
// only when is_command is true, so rows that are no command leave them empty.
struct ParseCase {
    std::string_view name;
    std::string_view text;
    bool is_command;
    std::string_view command;
    std::string_view bot;
    std::string_view argument;
};

TEST(ParseCommand, ReadsCommandsAsTelegramClientsSendThem) {
    const ParseCase cases[] = {
        {"plain", "/estado", true, "estado", "", ""},
        {"addressed with capitals and odd spacing", "  /Estado@Telvora_Bot   foo \t bar ", true,
         "estado", "telvora_bot", "foo bar"},
        {"known word without slash", "sla", true, "sla", "", ""},
        {"known word in capitals", "SLA", true, "sla", "", ""},
        {"button data with two blanks", "reporte  Acme", true, "reporte", "", "Acme"},
        {"lines and tabs", "/reporte\t2026-08\nAcme  Corp", true, "reporte", "",
         "2026-08 Acme Corp"},
        {"no-break space", "/estado\u00a0x", true, "estado", "", "x"},
        {"link code kept as written", "/start abcDEF234", true, "start", "", "abcDEF234"},
        {"slash alone", "/", true, "", "", ""},
        {"empty bot name", "/ayuda@", true, "ayuda", "", ""},
        {"unknown command", "/hola que tal", true, "hola", "", "que tal"},
        {"plain word with another bot", "estado@otro_bot", true, "estado", "otro_bot", ""},
        {"ordinary text", "hola, ¿cómo va?", false, "", "", ""},
        {"empty", "", false, "", "", ""},
        {"blanks only", " \n\t\u3000", false, "", "", ""},
    };
    for (const ParseCase& c : cases) {
        // Starts with old values in all the fields, so a successful parse that forgets to
        // overwrite one shows up: "/estado" has to leave bot and argument empty.
        BotCommand command{"stale", "stale", "stale"};
        const bool parsed = ParseCommand(c.text, command);
        EXPECT_EQ(parsed, c.is_command) << c.name;
        if (parsed && c.is_command) {
            EXPECT_EQ(command.name, c.command) << c.name;
            EXPECT_EQ(command.bot, c.bot) << c.name;
            EXPECT_EQ(command.argument, c.argument) << c.name;
        }
    }
}

// A name outside the menu passes through CanonicalCommand unchanged, so its result alone does not
// tell whether the command exists; KnownWord does.
TEST(ParseCommand, AliasesMapToTheMenu) {
    EXPECT_EQ(CanonicalCommand("start"), "ayuda");
    EXPECT_EQ(CanonicalCommand("help"), "ayuda");
    EXPECT_EQ(CanonicalCommand("id"), "id");
    EXPECT_EQ(CanonicalCommand("hola"), "hola");
    EXPECT_TRUE(KnownWord("desvincular"));
    EXPECT_FALSE(KnownWord("hola"));
}

// Whether html is what Telegram accepts: every tag closed in order, no tag or entity cut open.
::testing::AssertionResult validHTML(const std::string& html) {
    // A stack of the names still open, innermost last.
    std::vector<std::string> open;
    for (std::size_t at = 0; at < html.size(); ++at) {
        if (html[at] == '<') {
            const std::size_t end = html.find('>', at);
            if (end == std::string::npos) {
                return ::testing::AssertionFailure() << "tag cut open in: " << html;
            }
            std::string tag = html.substr(at + 1, end - at - 1);
            if (tag.starts_with("/")) {
                // Stricter than CutHTML, which also accepts a closing tag that skips over inner
                // open ones: here it must match the innermost name exactly.
                if (open.empty() || open.back() != tag.substr(1)) {
                    return ::testing::AssertionFailure() << "</" << tag << "> unmatched: " << html;
                }
                open.pop_back();
            } else {
                // Cuts off attributes, so that "a href=..." is matched by "</a>"; without a blank,
                // find gives npos and the whole name is kept.
                open.push_back(tag.substr(0, tag.find(' ')));
            }
            // Jumps to the closing bracket, so that the ">" of a proper tag is not reported as
            // stray below.
            at = end;
        } else if (html[at] == '&') {
            // The same bound of 10 bytes that CutHTML uses, so an "&" whose ";" lies far away
            // counts as cut open.
            const std::size_t end = html.find(';', at);
            if (end == std::string::npos || end - at > 10) {
                return ::testing::AssertionFailure() << "entity cut open in: " << html;
            }
        } else if (html[at] == '>') {
            return ::testing::AssertionFailure() << "stray > in: " << html;
        }
    }
    if (!open.empty()) {
        return ::testing::AssertionFailure() << "<" << open.back() << "> left open: " << html;
    }
    if (!platform::ValidUTF8(html)) {
        return ::testing::AssertionFailure() << "a character cut in half";
    }
    return ::testing::AssertionSuccess();
}

TEST(CutHTML, EveryLimitGivesValidHTMLWithinTheLimit) {
    const std::string samples[] = {
        "<b>Señal &amp; cía</b> — <i>caído &lt;x&gt;</i>\n    <code>v2026.01.02</code>",
        "🟢 <b>a</b>\n🔴 <b>é&amp;è</b> · <a "
        "href=\"https://x.example/r?a=1&amp;b=2\">ver</a>\nfin",
        "<b><i>anidado &gt; dos</i> niveles</b>",
    };
    for (const std::string& html : samples) {
        const std::size_t runes = platform::RuneCount(html);
        // Sweeping all the limits makes the cut fall within tags, entities and multi-byte
        // characters in turn. The last two rounds, at the full length and one past it, must return
        // the text unchanged.
        for (std::size_t limit = 2; limit <= runes + 1; ++limit) {
            const std::string cut = CutHTML(html, limit);
            EXPECT_LE(platform::RuneCount(cut), limit) << html << " at " << limit;
            EXPECT_TRUE(validHTML(cut)) << "limit " << limit;
            if (limit >= runes) {
                EXPECT_EQ(cut, html);
            }
        }
    }
}

TEST(CutHTML, PrefersALineBreakAndMarksTheCut) {
    // The first two lines take 21 code points and the ending "\n…" two more, so 23 is the smallest
    // limit that keeps both; at 22 the cut goes back to the first break.
    EXPECT_EQ(CutHTML("<b>uno</b>\n<b>dos</b>\n<b>tres</b>", 23), "<b>uno</b>\n<b>dos</b>\n…");
    EXPECT_EQ(CutHTML("<b>uno</b>\n<b>dos</b>\n<b>tres</b>", 22), "<b>uno</b>\n…");
    // One long line is cut in its text, and the tag it was in is closed.
    EXPECT_EQ(CutHTML("<b>" + std::string(40, 'x') + "</b>", 15), "<b>xxxxxxx</b>…");
}

Listing listingOf(std::size_t count, std::size_t hidden = 0) {
    Listing listing;
    listing.head = "🖥 <b>" + std::to_string(count + hidden) + " agentes</b>\n";
    for (std::size_t index = 0; index < count; ++index) {
        // Each item brings its own leading line break, since FitListing joins items without a
        // separator. It also holds an entity, tags and an inner line break, all places where a
        // careless cut would show.
        listing.items.push_back("\n🟢 <b>agente-" + std::to_string(index) +
                                " &amp; cía</b> — conectado\n    3 señales · <code>v1</code>");
    }
    listing.hidden = hidden;
    listing.tail = "\n\n<i>fin</i>";
    return listing;
}

TEST(FitListing, ShowsWholeItemsAndCountsThoseLeftOut) {
    const Listing listing = listingOf(500);
    const std::string reply = FitListing(listing);
    ASSERT_LE(platform::RuneCount(reply), kReplyRunes);
    EXPECT_TRUE(validHTML(reply));
    EXPECT_TRUE(reply.ends_with(" más (en el tablero)\n\n<i>fin</i>")) << reply;
    std::size_t shown = 0;
    // Counts the leading items found whole in the reply. The blank after the number keeps
    // "agente-1" from matching inside "agente-10".
    while (shown < listing.items.size() && reply.find(listing.items[shown]) != std::string::npos) {
        ++shown;
    }
    ASSERT_GT(shown, 10u);
    EXPECT_NE(reply.find("\n…y " + std::to_string(500 - shown) + " más"), std::string::npos);
    // Nothing more would have fitted (the count may lose a digit, no more).
    EXPECT_GT(platform::RuneCount(reply) + platform::RuneCount(listing.items[shown]),
              kReplyRunes + 1);
}

TEST(FitListing, AddsRowsLeftOutBeforeTheCut) {
    // A short list shows all of its rows and the count of those it never listed.
    const std::string all = FitListing(listingOf(2, 5));
    EXPECT_TRUE(all.ends_with("<code>v1</code>\n…y 5 más (en el tablero)\n\n<i>fin</i>")) << all;
    // A cut list counts both.
    const std::string reply = FitListing(listingOf(200, 7), 1000);
    ASSERT_LE(platform::RuneCount(reply), 1000u);
    std::size_t shown = 0;
    // "agente-" occurs once per item and not in the head, whose "agentes" has no hyphen, so the
    // hits equal the items shown.
    for (std::size_t at = reply.find("agente-"); at != std::string::npos;
         at = reply.find("agente-", at + 1)) {
        ++shown;
    }
    EXPECT_NE(reply.find("…y " + std::to_string(200 - shown + 7) + " más"), std::string::npos)
        << reply;
}

TEST(FitListing, AHeadTooLongForAnyItemIsCutAsHTML) {
    Listing listing = listingOf(3);
    // The head alone is 5007 code points, so not even zero items fit and FitListing falls back to
    // CutHTML, which has to close the "<b>" it cuts into.
    listing.head = "<b>" + std::string(5000, 'h') + "</b>";
    const std::string reply = FitListing(listing, 100);
    EXPECT_LE(platform::RuneCount(reply), 100u);
    EXPECT_TRUE(validHTML(reply));
}

}  // namespace
}  // namespace telvora::hub::bot
