// Encryption of the channel bot tokens kept in the database: AES-256-GCM under a 32-byte key,
// bound to the owning tenant, with an optional previous key accepted on read during a rotation.
// OpenSSL stays inside secretbox.cpp; depends on the platform's errors only.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace telvora::pgstore {

// Sealed values read "tvk1:" followed by the standard base64 of nonce (12 bytes), ciphertext and
// tag (16 bytes). The 1 names the format and the key generation it belongs to; which key of a
// rotation sealed a value is found by trying them, which the tag makes unambiguous.
inline constexpr std::string_view kSealedPrefix = "tvk1:";

class SecretBox {
public:
    // A box that seals nothing: values are kept as given, and sealed ones cannot be opened.
    SecretBox() = default;
    // Keys in standard base64 (surrounding white space ignored); an empty key is no key. Each
    // must decode to exactly 32 bytes, and a previous key needs a current one. The error texts
    // name the environment variables that carry the keys and never show a key.
    static platform::Result<SecretBox> FromBase64(std::string_view current,
                                                  std::string_view previous);
    ~SecretBox();
    SecretBox(const SecretBox&) = default;
    SecretBox& operator=(const SecretBox&) = default;
    SecretBox(SecretBox&&) = default;
    SecretBox& operator=(SecretBox&&) = default;

    // True when a current key is set, so Seal encrypts.
    bool Enabled() const { return !current_.empty(); }

    // With a key: the sealed form of plain bound to the tenant id (which must be spelled as the
    // database prints it, so that a read can bind the same text). Without one, or for an empty
    // value: plain as it is.
    platform::Result<std::string> Seal(std::string_view plain, std::string_view tenant_id) const;

    enum class Opened {
        kClear,     // stored as given; reading it needs no key
        kCurrent,   // sealed with the current key
        kPrevious,  // sealed with the previous key: sealing it again moves it to the current one
    };
    struct Plain {
        std::string text;
        Opened how = Opened::kClear;
    };
    // The plain form of a stored value. A sealed value that neither key opens for this tenant
    // (a wrong key, a tampered value, a value copied from another tenant's row) is an error
    // whose text says nothing about the value.
    platform::Result<Plain> Open(std::string_view stored, std::string_view tenant_id) const;

    static bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

private:
    std::string current_;
    std::string previous_;
};

// Standard base64 (RFC 4648, with padding), exposed for the key texts and the tests.
std::string Base64Std(std::string_view bytes);
// The bytes of a padded standard base64 text; an error for anything else.
platform::Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace telvora::pgstore
