/*
 * Checks the base64 helpers alone, then SecretBox from key parsing through sealing to opening. The
 * small helpers build keys from one repeated byte, so a test names a key by a letter, and they
 * report a failed setup as a test failure. The SecretBox tests cover refused keys, tenant binding,
 * damaged values and the change from an old key to a new one.
 */
#include "internal/hub/pgstore/secretbox.h"

#include <gtest/gtest.h>

#include <string>

namespace telvora::pgstore {
namespace {

// The token is 48 bytes long, so its sealed body decodes to 76 bytes: 12 of nonce, 48 of
// ciphertext and 16 of tag.
constexpr std::string_view kToken = "123456789:AAHfakeTokenForTestsOnly_0123456789abc";
constexpr std::string_view kTenantA = "0b8a4c1e-55f2-4f4e-9d49-3a5f7d2d9e01";
constexpr std::string_view kTenantB = "7c3f2b9a-1d6e-4a8b-b0c2-9e4d5f6a7b02";

// Repeats one byte 32 times, the exact key length, so different letters give different valid keys.
std::string key(char fill) { return Base64Std(std::string(32, fill)); }

// A refused key fails the test but still yields a box without keys, so the error result is never
// dereferenced. The streamed message is evaluated only on failure, when there is an error to read.
SecretBox box(std::string_view current, std::string_view previous = {}) {
    auto made = SecretBox::FromBase64(current, previous);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : SecretBox();
}

std::string seal(const SecretBox& with, std::string_view plain, std::string_view tenant) {
    auto sealed = with.Seal(plain, tenant);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : std::string();
}

TEST(Base64StdTest, RoundTripsAndRefusesAnythingNotCanonical) {
    for (std::string_view bytes :
         {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\xfe"}) {
        auto decoded = DecodeBase64Std(Base64Std(bytes));
        ASSERT_TRUE(decoded) << bytes;
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(Base64Std("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64Std("fo"), "Zm8=");
    // Each text breaks a different rule: a length that is not a multiple of 4, padding before the
    // last group, the URL alphabet, three padding marks, and nonzero bits under the padding. The
    // leading space is refused because trimming happens in parseKey, not in the decoder.
    for (std::string_view bad : {"Zm8", "Zm9=Zm8=", "Zm-v", "Zm_v", "Zm9vY===", "Zm9=", " Zm8="}) {
        EXPECT_FALSE(DecodeBase64Std(bad)) << bad;
    }
}

TEST(SecretBoxTest, KeysMustBeThirtyTwoBytesOfStandardBase64) {
    struct Case {
        std::string_view name;
        std::string current;
        std::string previous;
        bool ok;
        std::string_view names;  // the variable the error must name
    };
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size tells them
    // apart. The raw text is 36 characters, a multiple of 4, and so fails on its hyphens rather
    // than on its length.
    const Case cases[] = {
        {"none", "", "", true, ""},
        {"current only", key('a'), "", true, ""},
        {"with newline from openssl", key('a') + "\n", "", true, ""},
        {"both", key('a'), key('b'), true, ""},
        {"31 bytes", Base64Std(std::string(31, 'a')), "", false, "TELVORA_SECRET_KEY:"},
        {"33 bytes", Base64Std(std::string(33, 'a')), "", false, "TELVORA_SECRET_KEY:"},
        {"url alphabet", std::string(43, '_') + "=", "", false, "TELVORA_SECRET_KEY:"},
        {"raw text", "clave-secreta-de-treinta-y-dos-bytes", "", false, "TELVORA_SECRET_KEY:"},
        {"bad previous", key('a'), "nope", false, "TELVORA_SECRET_KEY_OLD:"},
        {"previous alone", "", key('b'), false, "TELVORA_SECRET_KEY_OLD sin"},
    };
    for (const Case& c : cases) {
        auto made = SecretBox::FromBase64(c.current, c.previous);
        EXPECT_EQ(made.ok(), c.ok) << c.name;
        if (!made) {
            // The colon in the expected names matters: without it, an error about the old key
            // would also match the current key's name.
            EXPECT_TRUE(made.error().Text().starts_with(c.names))
                << c.name << ": " << made.error().Text();
            // Searching for an empty string finds it at position 0, so the check would fail for
            // the case with no current key.
            if (!c.current.empty()) {
                EXPECT_EQ(made.error().Text().find(c.current), std::string::npos) << c.name;
            }
        } else {
            EXPECT_EQ(made->Enabled(), !c.current.empty()) << c.name;
        }
    }
}

// Seals the same token twice for one tenant, so the fresh nonce is the only thing that can make
// the two texts differ.
TEST(SecretBoxTest, SealsWithAFreshNonceAndOpensForTheSameTenantOnly) {
    const SecretBox current = box(key('k'));
    const std::string first = seal(current, kToken, kTenantA);
    const std::string second = seal(current, kToken, kTenantA);

    EXPECT_TRUE(first.starts_with(kSealedPrefix)) << first;
    EXPECT_EQ(first.find(kToken), std::string::npos);
    EXPECT_EQ(first.find("AAHfake"), std::string::npos);
    EXPECT_NE(first, second) << "the same token must not seal to the same text";

    auto opened = current.Open(first, kTenantA);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->text, kToken);
    EXPECT_EQ(opened->how, SecretBox::Opened::kCurrent);

    // A value copied into another tenant's row does not open there.
    EXPECT_FALSE(current.Open(first, kTenantB));
}

TEST(SecretBoxTest, UnreadableValuesFailWithoutShowingThem) {
    const SecretBox current = box(key('k'));
    const std::string sealed = seal(current, kToken, kTenantA);
    const std::string body = sealed.substr(kSealedPrefix.size());

    // One flipped bit anywhere in nonce, ciphertext or tag breaks the tag.
    auto raw = DecodeBase64Std(body);
    ASSERT_TRUE(raw);
    std::vector<std::string> damaged;
    // Offsets 0, 12 and the last byte fall in the nonce, the ciphertext and the tag. Encoding the
    // changed bytes again keeps the base64 valid, so the failure comes from the tag check.
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, raw->size() - 1}) {
        std::string flipped = *raw;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        damaged.push_back(std::string(kSealedPrefix) + Base64Std(flipped));
    }
    // These three fail before any decryption: 11 characters are not valid base64, an empty body
    // decodes to no bytes, and 20 bytes are fewer than the 28 that nonce and tag take.
    damaged.push_back(std::string(kSealedPrefix) + "not base64!");
    damaged.push_back(std::string(kSealedPrefix));
    damaged.push_back(std::string(kSealedPrefix) + Base64Std(raw->substr(0, 20)));

    const SecretBox other = box(key('x'));
    const SecretBox none;
    // Holds the box by reference, so the boxes are declared before the list and outlive it.
    struct Attempt {
        std::string_view name;
        const SecretBox& with;
        std::string value;
    };
    std::vector<Attempt> attempts = {{"wrong key", other, sealed}, {"no key", none, sealed}};
    for (const std::string& value : damaged) {
        attempts.push_back({"damaged", current, value});
    }
    for (const Attempt& attempt : attempts) {
        auto opened = attempt.with.Open(attempt.value, kTenantA);
        // Stops at the first value that opens, since the lines below read an error that would not
        // exist.
        ASSERT_FALSE(opened) << attempt.name << ": " << attempt.value;
        EXPECT_EQ(opened.error().Text().find(kToken), std::string::npos);
        EXPECT_EQ(opened.error().Text().find(body), std::string::npos);
    }
}

// Follows a value through a key change: stored clear without a key, read clear once a key is set,
// then sealed under an old key and opened by a box holding both.
TEST(SecretBoxTest, ClearValuesPassAndThePreviousKeyStillOpens) {
    const SecretBox none;
    auto kept = none.Seal(kToken, kTenantA);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, kToken) << "without a key the token is stored as given";

    const SecretBox current = box(key('k'));
    auto empty = current.Seal("", kTenantA);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "") << "an empty token stays empty, meaning none";

    auto clear = current.Open(kToken, kTenantA);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->text, kToken);
    EXPECT_EQ(clear->how, SecretBox::Opened::kClear);

    // The box that seals holds the old key as its current one; the rotating box has the same key
    // in second place, so Open reaches it after the new key fails the tag check.
    const std::string old_sealed = seal(box(key('o')), kToken, kTenantA);
    const SecretBox rotating = box(key('k'), key('o'));
    auto opened = rotating.Open(old_sealed, kTenantA);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text, kToken);
    EXPECT_EQ(opened->how, SecretBox::Opened::kPrevious);
    EXPECT_FALSE(current.Open(old_sealed, kTenantA)) << "the new key alone cannot open it";
}

}  // namespace
}  // namespace telvora::pgstore
