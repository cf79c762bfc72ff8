/*
 * Turns short secrets into printable text for storage and back again. Seal runs plain text through
 * encrypt, then adds base64 and the format prefix; Open reverses those steps, trying the current
 * key before the previous one. Both keys enter through FromBase64, which checks them before a box
 * can use them. The tenant id joins the encryption as associated data, so it is not stored in the
 * value and Open must be given the same text as Seal.
 */
#include "internal/hub/pgstore/secretbox.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/platform/crypto.h"

namespace telvora::pgstore {
namespace {

using platform::Error;
using platform::Result;

// The EVP calls take the key as a bare pointer and read 32 bytes from it, so parseKey has to check
// the length first.
constexpr std::size_t kKeyBytes = 32;
// Twelve bytes is OpenSSL's default nonce length for GCM, so neither encrypt nor decrypt sets one;
// another size would need an extra control call in both.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// A character's position is its six-bit value: Base64Std indexes this table and sixBits searches
// it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Whatever the cause (wrong key, other tenant, damaged text), the caller learns only this.
const Error ErrUnreadable = Error::Sentinel("secretbox: valor ilegible");

// Frees the context on every return path of encrypt and decrypt, which also clears the key
// material held in it.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}
// Picked for a writable std::string. The string must already have its full size, since OpenSSL
// writes through the bare pointer.
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Gives -1 outside the alphabet. The padding mark is outside it too, which is how DecodeBase64Std
// refuses a misplaced one.
int sixBits(char c) {
    const std::size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    // For blank text, first is npos and substr would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Result<std::string> parseKey(std::string_view text, std::string_view variable) {
    auto key = DecodeBase64Std(trimSpace(text));
    if (!key || key->size() != kKeyBytes) {
        // Bytes of the wrong length may still be most of a real key, so they are wiped before the
        // error is returned.
        if (key) {
            OPENSSL_cleanse(key->data(), key->size());
        }
        return Error::New(std::string(variable) +
                          ": debe ser una clave de 32 bytes en base64 (se genera con "
                          "openssl rand -base64 32)");
    }
    return std::move(*key);
}

// nonce | ciphertext | tag of plain under key, bound to aad.
Result<std::string> encrypt(std::string_view key, std::string_view plain, std::string_view aad) {
    auto nonce = platform::RandomBytes(kNonceBytes);
    if (!nonce) {
        return nonce.error();
    }
    // The nonce stays at the front of the output buffer and is read from there as the IV. A
    // 48-byte plain text gives 12 + 48 + 16 = 76 bytes.
    std::string out = std::move(*nonce);
    out.resize(kNonceBytes + plain.size() + kTagBytes);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // GCM fixes this order: key and nonce, associated data (null output), plain text, final call,
    // and only then the tag. The second update overwrites written, so the final call gets the
    // ciphertext length.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes(aad), static_cast<int>(aad.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceBytes, &written, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceBytes + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            bytes(out) + kNonceBytes + plain.size()) != 1) {
        return Error::New("secretbox: no pude cifrar");
    }
    return out;
}

// The plain text of nonce | ciphertext | tag, or nothing when the tag does not verify.
std::optional<std::string> decrypt(std::string_view key,
                                   std::string_view sealed,
                                   std::string_view aad) {
    // Below 28 bytes the unsigned subtraction for the ciphertext length would wrap round. Exactly
    // 28 leaves an empty ciphertext.
    if (sealed.size() < kNonceBytes + kTagBytes) {
        return std::nullopt;
    }
    const std::string_view nonce = sealed.substr(0, kNonceBytes);
    const std::string_view cipher =
        sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
    std::string tag(sealed.substr(sealed.size() - kTagBytes));
    std::string plain(cipher.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The stored tag must be set before the final call, because that call compares it.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes(aad), static_cast<int>(aad.size())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(cipher),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &final_written) != 1) {
        // The update writes decrypted bytes before the tag is checked, so unverified text is wiped
        // here.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace

std::string Base64Std(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < data.size(); at += 3) {
        const std::size_t left = data.size() - at;
        // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
        // higher bits.
        std::uint32_t group = static_cast<std::uint8_t>(data[at]) << 16;
        if (left > 1) {
            group |= static_cast<std::uint8_t>(data[at + 1]) << 8;
        }
        if (left > 2) {
            group |= static_cast<std::uint8_t>(data[at + 2]);
        }
        // For "fo" the group is 0x666F00, giving 25, 38 and 60, so "Zm8" and one padding mark.
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
    }
    return out;
}

Result<std::string> DecodeBase64Std(std::string_view text) {
    const Error malformed = Error::New("base64 inválido");
    if (text.size() % 4 != 0) {
        return malformed;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding counts in the last group alone; an earlier = goes to sixBits and is refused.
        const std::size_t padding = !last                 ? 0
                                    : text[at + 3] != '=' ? 0
                                    : text[at + 2] != '=' ? 1
                                                          : 2;
        std::uint32_t group = 0;
        for (std::size_t digit = 0; digit < 4; ++digit) {
            int value = 0;
            // Padded digits enter as zero, so the group still fills 24 bits and the shifts below
            // hold.
            if (digit < 4 - padding) {
                value = sixBits(text[at + digit]);
                if (value < 0) {
                    return malformed;
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // The bits under the padding must be zero, so each text has one decoding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            return malformed;
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) {
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(group & 0xFF));
        }
    }
    return out;
}

Result<SecretBox> SecretBox::FromBase64(std::string_view current, std::string_view previous) {
    SecretBox box;
    if (!trimSpace(current).empty()) {
        auto key = parseKey(current, "TELVORA_SECRET_KEY");
        if (!key) {
            return key.error();
        }
        box.current_ = std::move(*key);
    }
    if (!trimSpace(previous).empty()) {
        // The current key must be parsed first, since Enabled reads it here.
        if (!box.Enabled()) {
            return Error::New(
                "TELVORA_SECRET_KEY_OLD sin TELVORA_SECRET_KEY: la clave anterior sólo sirve "
                "junto a la nueva");
        }
        auto key = parseKey(previous, "TELVORA_SECRET_KEY_OLD");
        if (!key) {
            return key.error();
        }
        box.previous_ = std::move(*key);
    }
    return box;
}

// Each copy of a box holds its own key strings and wipes them itself. This also covers the
// half-built box that FromBase64 drops when the previous key is bad.
SecretBox::~SecretBox() {
    OPENSSL_cleanse(current_.data(), current_.size());
    OPENSSL_cleanse(previous_.data(), previous_.size());
}

Result<std::string> SecretBox::Seal(std::string_view plain, std::string_view tenant_id) const {
    // An empty value stays unsealed even with a key, so Open later reports it as kClear.
    if (!Enabled() || plain.empty()) {
        return std::string(plain);
    }
    auto sealed = encrypt(current_, plain, tenant_id);
    if (!sealed) {
        return sealed.error();
    }
    return std::string(kSealedPrefix) + Base64Std(*sealed);
}

Result<SecretBox::Plain> SecretBox::Open(std::string_view stored,
                                         std::string_view tenant_id) const {
    if (!IsSealed(stored)) {
        return Plain{std::string(stored), Opened::kClear};
    }
    // Bad base64 gives the same error as a failed tag, so the two cannot be told apart.
    auto sealed = DecodeBase64Std(stored.substr(kSealedPrefix.size()));
    if (!sealed) {
        return ErrUnreadable;
    }
    if (Enabled()) {
        if (auto plain = decrypt(current_, *sealed, tenant_id)) {
            return Plain{std::move(*plain), Opened::kCurrent};
        }
    }
    if (!previous_.empty()) {
        if (auto plain = decrypt(previous_, *sealed, tenant_id)) {
            return Plain{std::move(*plain), Opened::kPrevious};
        }
    }
    // Also reached by a box without keys, where both attempts are skipped.
    return ErrUnreadable;
}

}  // namespace telvora::pgstore
