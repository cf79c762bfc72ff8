/*
 * Decodes and encodes UTF-8 strictly, and on top of that repairs, counts, quotes, trims and cuts
 * text. The scanning functions share one pattern: call DecodeRune on a non-empty view, act on the
 * rune, then advance by the size it reports. Malformed input shows up as kReplacementChar with
 * size 1, while a genuine U+FFFD in the text has size 3, so code that must tell damage from
 * content tests both fields. Nothing here keeps state between calls, and the views returned by
 * TrimSpace and CutUTF8 point into the caller's text.
 */
#include "internal/platform/text.h"

#include <algorithm>
#include <cstdint>

namespace telvora::platform {
namespace {

// Both ends are inclusive. The binary search in IsPrint needs its table sorted by first, with
// ranges that do not overlap.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "internal/platform/text_tables.inc"

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes a fixed number of digits from the highest down, padding with zeros: 0x85 with 4 digits
// gives 0085. Bits above that width are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kLowerHex[(value >> shift) & 0xF]);
    }
}

}  // namespace

// s must not be empty, because the first byte is read without a check. The size returned is at
// least 1, which guarantees that the callers' loops end.
DecodedRune DecodeRune(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t size = 0;
    char32_t rune = 0;
    // The second byte's range is narrowed for some leads to exclude overlong forms, surrogates
    // and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They reach the
    // last branch together with stray continuation bytes and leads above F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        rune = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        rune = lead & 0x0F;
        // Without these limits E0 9F BF would decode to U+07FF, which fits in two bytes, and ED A0
        // 80 to the surrogate U+D800.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        rune = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {kReplacementChar, 1};
    }
    // Must come before the reads of later bytes. A sequence cut off by the end of the text
    // consumes just its lead, so the bytes after it are decoded again as errors of their own.
    if (s.size() < size) {
        return {kReplacementChar, 1};
    }
    if (byte(1) < low || byte(1) > high) {
        return {kReplacementChar, 1};
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, the next byte 0x82
    // and the last 0x20AC.
    rune = (rune << 6) | (byte(1) & 0x3F);
    for (std::size_t i = 2; i < size; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return {kReplacementChar, 1};
        }
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    return {rune, size};
}

// Picks the shortest form by value, the inverse of DecodeRune: 0x20AC becomes E2 82 AC. Surrogates
// and values above U+10FFFF are not filtered, so r must be a valid code point.
void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

bool ValidUTF8(std::string_view s) {
    while (!s.empty()) {
        const DecodedRune decoded = DecodeRune(s);
        if (decoded.rune == kReplacementChar && decoded.size == 1) {
            return false;
        }
        s.remove_prefix(decoded.size);
    }
    return true;
}

std::string ToValidUTF8(std::string_view s) {
    // Most texts are plain ASCII: copy them without decoding.
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(s);
    }
    std::string out;
    // Only a starting size, since replacements can make the result longer than s.
    out.reserve(s.size());
    while (!s.empty()) {
        const DecodedRune decoded = DecodeRune(s);
        if (decoded.rune == kReplacementChar && decoded.size == 1) {
            // Each malformed byte gets a replacement of its own, so a text ending in E2 82 gains
            // two.
            out.append(kReplacementUTF8);
        } else {
            out.append(s.substr(0, decoded.size));
        }
        s.remove_prefix(decoded.size);
    }
    return out;
}

// A malformed byte counts as one rune, matching the number of replacements ToValidUTF8 would
// write.
std::size_t RuneCount(std::string_view s) {
    std::size_t count = 0;
    while (!s.empty()) {
        s.remove_prefix(DecodeRune(s).size);
        ++count;
    }
    return count;
}

bool IsPrint(char32_t r) {
    if (r < 0x80) {
        return r >= 0x20 && r < 0x7F;
    }
    const auto* end = std::end(kPrintableRanges);
    // Finds the first range that starts after r, so only the range before it can contain r. With
    // ranges A1-AC and AE-FF, for instance, AD lands on the second, and the one before ends at AC,
    // so the answer is false.
    const auto* it = std::upper_bound(
        std::begin(kPrintableRanges), end, r,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return it != std::begin(kPrintableRanges) && r <= (it - 1)->last;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    while (!s.empty()) {
        const DecodedRune decoded = DecodeRune(s);
        const char32_t r = decoded.rune;
        // Comes first so that a broken byte is shown by its value, FF as \xff, and not as a
        // replacement character. The quote and backslash come next because IsPrint would accept
        // them unescaped.
        if (r == kReplacementChar && decoded.size == 1) {
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(s[0]), 2);
        } else if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (IsPrint(r)) {
            out.append(s.substr(0, decoded.size));
        } else {
            switch (r) {
                case '\a':
                    out.append("\\a");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\v':
                    out.append("\\v");
                    break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        out.append("\\x");
                        appendHex(out, r, 2);
                    } else if (r < 0x10000) {
                        out.append("\\u");
                        appendHex(out, r, 4);
                    } else {
                        out.append("\\U");
                        appendHex(out, r, 8);
                    }
            }
        }
        s.remove_prefix(decoded.size);
    }
    out.push_back('"');
    return out;
}

std::string CutRunes(std::string_view s, std::size_t n) {
    std::string_view rest = s;
    std::size_t kept_bytes = 0;
    for (std::size_t count = 0; count < n && !rest.empty(); ++count) {
        const std::size_t size = DecodeRune(rest).size;
        kept_bytes += size;
        rest.remove_prefix(size);
    }
    // Text of n runes or fewer comes back unchanged, byte for byte. Otherwise the kept part is
    // repaired and the ellipsis is added beyond the n runes: "hello" cut to 3 gives "hel…".
    if (rest.empty()) {
        return std::string(s);
    }
    std::string out = ToValidUTF8(s.substr(0, kept_bytes));
    out.append("…");
    return out;
}

bool IsSpace(char32_t r) {
    switch (r) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range ends before U+200B, so the zero-width space does not count as space.
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty()) {
        const DecodedRune first = DecodeRune(text);
        if (first.rune == kReplacementChar || !IsSpace(first.rune)) {
            break;
        }
        text.remove_prefix(first.size);
    }
    while (!text.empty()) {
        // The last rune starts at the last byte that is not a continuation byte (at most 4 back).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const DecodedRune last = DecodeRune(text.substr(start));
        // The decoded rune must end exactly at the end of the text. With a space followed by a
        // stray 0x80, the step back lands on the space, whose size of 1 falls short of the end, so
        // trimming stops there.
        if (start + last.size != text.size() || !IsSpace(last.rune)) {
            break;
        }
        text.remove_suffix(last.size);
    }
    return text;
}

// Cuts at a rune boundary, so the result may be shorter than max_bytes: a two-byte rune followed
// by a three-byte one, cut to 4, keeps 2 bytes. Malformed bytes count as one each and are kept.
std::string_view CutUTF8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t size = DecodeRune(text.substr(end)).size;
        if (end + size > max_bytes) {
            break;
        }
        end += size;
    }
    return text.substr(0, end);
}

// Working byte by byte is enough because these three characters never occur inside a multi-byte
// sequence. Quotes pass through unchanged, so the result suits element text and not attribute
// values.
std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace telvora::platform
