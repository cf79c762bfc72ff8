/*
 * Turns a connection string into the parallel keyword and value lists that Conn::Connect hands to
 * libpq, plus a pool size that libpq never sees. A URL has the pool setting cut out of its query
 * part, while a key=value string is split, filtered and quoted again. Both routes end in
 * PQconninfoParse, which does the real validation, and its option array is copied into the
 * ConnInfo. Nothing here opens a connection or keeps state between calls.
 */
#include "internal/platform/pg/conninfo.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

namespace telvora::platform::pg {
namespace {

// libpq does not know this key and PQconninfoParse rejects unknown options, so both input forms
// must drop it first.
constexpr std::string_view kMaxConnsKey = "pool_max_conns";

// One setting with quotes and escapes already resolved; quoteValue has to put them back before
// libpq reads the value again.
struct KeyValue {
    std::string key;
    std::string value;
};

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// libpq's messages end with a newline and may span lines; callers print errors on one line.
std::string oneLine(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (isSpace(c)) {
            // A space is written only when another character follows, so "a \n b\n" becomes "a b",
            // with no blank at either end.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return out;
}

Result<int> parseMaxConns(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "10x"; 0, negative
    // and overflowing numbers fail here too.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
        return Error::New("invalid pool_max_conns \"" + std::string(text) +
                          "\": want a positive integer");
    }
    return value;
}

bool isUrl(std::string_view dsn) {
    return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
}

// Removes pool_max_conns from the query part of a URL, returning its value if present.
std::optional<std::string> stripFromUrl(std::string& url) {
    const auto question = url.find('?');
    if (question == std::string::npos) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    std::string kept;
    // This view points into url's own buffer, so url stays untouched until the loop has copied the
    // items to keep.
    std::string_view query = std::string_view(url).substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = item.find('=');
        if (item.substr(0, equals) == kMaxConnsKey) {
            // When the key is repeated, the last one wins.
            found = std::string(equals == std::string_view::npos ? "" : item.substr(equals + 1));
            continue;
        }
        if (!item.empty()) {
            kept.append(kept.empty() ? "" : "&").append(item);
        }
    }
    url.resize(question);
    if (!kept.empty()) {
        url.append("?").append(kept);
    }
    return found;
}

// Splits a key=value string by libpq's rules: values may be single-quoted, and a backslash
// escapes the next character inside or outside quotes.
Result<std::vector<KeyValue>> splitKeyValues(std::string_view text) {
    std::vector<KeyValue> pairs;
    std::size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < text.size() && isSpace(text[pos])) {
            ++pos;
        }
    };
    while (true) {
        skipSpace();
        if (pos == text.size()) {
            return pairs;
        }
        KeyValue pair;
        while (pos < text.size() && !isSpace(text[pos]) && text[pos] != '=') {
            pair.key.push_back(text[pos++]);
        }
        skipSpace();
        if (pos == text.size() || text[pos] != '=') {
            return Error::New("missing \"=\" after \"" + pair.key + "\" in connection info string");
        }
        ++pos;
        // Blanks after "=" are skipped even when no value follows, so "host= port=5" gives host
        // the value "port=5".
        skipSpace();
        if (pos < text.size() && text[pos] == '\'') {
            ++pos;
            while (true) {
                if (pos == text.size()) {
                    return Error::New("unterminated quoted string in connection info string");
                }
                char c = text[pos++];
                if (c == '\'') {
                    break;
                }
                if (c == '\\' && pos < text.size()) {
                    c = text[pos++];
                }
                pair.value.push_back(c);
            }
        } else {
            while (pos < text.size() && !isSpace(text[pos])) {
                char c = text[pos++];
                // A backslash that ends the text has nothing to escape and is kept as an ordinary
                // character.
                if (c == '\\' && pos < text.size()) {
                    c = text[pos++];
                }
                pair.value.push_back(c);
            }
        }
        pairs.push_back(std::move(pair));
    }
}

// Quotes unconditionally, so blanks and empty values survive the second parse; it's becomes
// 'it\'s'.
std::string quoteValue(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

Result<ConnInfo> ParseConnInfo(std::string_view dsn) {
    std::string libpq_form;
    std::optional<std::string> max_conns_text;
    if (isUrl(dsn)) {
        libpq_form = std::string(dsn);
        max_conns_text = stripFromUrl(libpq_form);
    } else {
        auto pairs = splitKeyValues(dsn);
        if (!pairs) {
            return Error::New("invalid connection string: " + pairs.error().Text());
        }
        for (const KeyValue& pair : *pairs) {
            if (pair.key == kMaxConnsKey) {
                max_conns_text = pair.value;
                continue;
            }
            // The key needs no quoting, since splitKeyValues ends it at the first blank or "=".
            libpq_form.append(libpq_form.empty() ? "" : " ")
                .append(pair.key)
                .append("=")
                .append(quoteValue(pair.value));
        }
    }

    ConnInfo info;
    if (max_conns_text) {
        auto max_conns = parseMaxConns(*max_conns_text);
        if (!max_conns) {
            return max_conns.error();
        }
        info.max_conns = *max_conns;
    }

    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(libpq_form.c_str(), &message), &PQconninfoFree);
    if (!options) {
        // libpq leaves the message null when it could not allocate one; otherwise the text is ours
        // to release with PQfreemem, after oneLine has copied it.
        std::string text = message != nullptr ? oneLine(message) : "out of memory";
        PQfreemem(message);
        return Error::New("invalid connection string: " + text);
    }
    // The array has no count; an entry with a null keyword ends it.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        // PQconninfoParse fills in no defaults, so a null value means the string did not set that
        // option.
        if (option->val == nullptr) {
            continue;
        }
        // Both lists must grow together, because Connect pairs them by index.
        info.keywords.emplace_back(option->keyword);
        info.values.emplace_back(option->val);
        if (info.keywords.back() == "connect_timeout") {
            int seconds = 0;
            const std::string& text = info.values.back();
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // Text that is not a whole int leaves the field unset, so Connect keeps its default
            // timeout, though libpq still receives the text.
            if (ec == std::errc() && end == text.data() + text.size()) {
                info.connect_timeout_seconds = seconds;
            }
        }
    }
    return info;
}

}  // namespace telvora::platform::pg
