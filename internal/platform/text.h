// Text helpers shared by the command line, Telegram messages, the bot, the dashboard and the JSON
// writer: Go-style %q quoting, code-point cutting, white space trimming, HTML escaping for
// Telegram, UTF-8 validity. Depends on the standard library only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvora::platform {

// The Unicode replacement character U+FFFD, which stands for each invalid byte.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// One decoded code point and the number of bytes it took. An invalid or truncated sequence decodes
// as kReplacementChar with size 1, so every byte is consumed exactly once.
struct DecodedRune {
    char32_t rune;
    std::size_t size;
};

// Decodes the code point at the start of s (s must not be empty). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (r must be a valid code point, not a surrogate).
void AppendRune(std::string& out, char32_t r);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Number of code points in s, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// True for the code points Quote keeps as they are: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r);

// The double-quoted form of s with backslash escapes, as Go's %q writes a string: \" \\ \a \b \f
// \n \r \t \v, other control bytes and DEL as \xHH, invalid UTF-8 bytes as \xHH, non-printable code
// points as \uHHHH or \UHHHHHHHH, printable Unicode kept as is.
std::string Quote(std::string_view s);

// s cut to its first n code points followed by "…" when it is longer than n code points; the
// ellipsis is not counted in n. When cut, invalid bytes in the kept part become U+FFFD.
std::string CutRunes(std::string_view s, std::size_t n);

// True for the white space of Unicode's White_Space property.
bool IsSpace(char32_t r);

// text without leading and trailing Unicode white space (a typed or pasted value often carries
// some). Invalid bytes are not white space.
std::string_view TrimSpace(std::string_view text);

// The longest start of text of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string_view CutUTF8(std::string_view text, std::size_t max_bytes);

// s with &, < and > replaced by &amp;, &lt; and &gt; (the escaping Telegram's HTML mode needs;
// quotes are left as they are).
std::string EscapeHTML(std::string_view s);

}  // namespace telvora::platform
