/*
 * Pins the crypto helpers to known answers where the result is fixed, and to properties such as
 * length, inequality and round trip where it is random. The encoders and SHA-256 are compared with
 * literal strings. The bcrypt tests feed freshly made hashes back into the verifiers, alter one
 * input at a time, and check that bad input comes back as an error or a false.
 */
#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace telvora::platform {
namespace {

TEST(CryptoTest, Encodings) {
    // The length is passed because the data begins with a NUL, where a view built from the bare
    // literal would end.
    EXPECT_EQ(Hex(std::string_view("\x00\xff\x10\xab", 4)), "00ff10ab");
    EXPECT_EQ(Hex(""), "");

    struct Case {
        std::string_view in;
        std::string_view base32;
        std::string_view base64url;
    };
    // RFC 4648 section 10, lower-cased and unpadded.
    const Case cases[] = {
        {"", "", ""},
        {"f", "my", "Zg"},
        {"fo", "mzxq", "Zm8"},
        {"foo", "mzxw6", "Zm9v"},
        {"foob", "mzxw6yq", "Zm9vYg"},
        {"fooba", "mzxw6ytb", "Zm9vYmE"},
        {"foobar", "mzxw6ytboi", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "7p736", "-_-_"},
    };
    // The last row reaches the two characters that differ from plain Base64: fb ff bf splits into
    // the six-bit groups 62, 63, 62, 63, hence "-_-_". In Base32 the same 24 bits give 31, 15, 31,
    // 27 and a padded 30, hence "7p736".
    for (const Case& c : cases) {
        EXPECT_EQ(Base32(c.in), c.base32) << c.in;
        EXPECT_EQ(Base64URL(c.in), c.base64url) << c.in;
    }
}

TEST(CryptoTest, Sha256) {
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256("abc").size(), 32u);
    EXPECT_EQ(Hex(Sha256("abc")), Sha256Hex("abc"));
}

TEST(CryptoTest, RandomBytes) {
    auto first = RandomBytes(32);
    auto second = RandomBytes(32);
    // Both results must hold a value before they are dereferenced below. Two equal draws of 32
    // bytes have a chance of 1 in 2^256, so the inequality does not make the test flaky.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(RandomBytes(0)->size(), 0u);
    // The generated password of user-add: 9 bytes give 12 URL-safe characters.
    EXPECT_EQ(Base64URL(*RandomBytes(9)).size(), 12u);
}

TEST(CryptoTest, ConstantTimeEquals) {
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("token", "token"));
    EXPECT_FALSE(ConstantTimeEquals("token", "tokem"));
    EXPECT_FALSE(ConstantTimeEquals("Token", "token"));
    EXPECT_FALSE(ConstantTimeEquals("token", "token "));
    EXPECT_FALSE(ConstantTimeEquals("", "x"));
    // These views differ only after the NUL, so a comparison that stopped there as strcmp does
    // would wrongly accept the second pair.
    EXPECT_TRUE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(CryptoTest, BcryptHashAndVerify) {
    auto hash = BcryptHash("clave secreta");
    ASSERT_TRUE(hash) << hash.error().Text();
    EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
    // 60 characters are 7 of prefix, 22 of salt and 31 of digest. The prefix also shows that the
    // default cost is 10.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(BcryptVerify("clave secreta", *hash));
    EXPECT_FALSE(BcryptVerify("clave secreto", *hash));
    EXPECT_FALSE(BcryptVerify("", *hash));

    auto again = BcryptHash("clave secreta", 4);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->substr(0, 7), "$2b$04$");
    EXPECT_NE(*again, *hash);  // a fresh salt each time
    EXPECT_TRUE(BcryptVerify("clave secreta", *again));

    // A hash made elsewhere (the crypt_blowfish test vectors), in the older $2a$ form.
    EXPECT_TRUE(
        BcryptVerify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_FALSE(
        BcryptVerify("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

// Checks handed to the idle-priority threads answer as the direct check does, also when many
// callers wait at once.
TEST(CryptoTest, BcryptVerifyIdleAgreesUnderConcurrency) {
    auto hash = BcryptHash("clave secreta", 4);
    ASSERT_TRUE(hash);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs. hash
        // and wrong are shared by reference, so the threads must be joined before this scope ends.
        // Even numbers send the right password and odd ones the wrong one, four callers of each.
        callers.emplace_back([&, i] {
            const bool right = i % 2 == 0;
            if (BcryptVerifyIdle(right ? "clave secreta" : "clave secreto", *hash) != right) {
                ++wrong;
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(BcryptVerifyIdle("clave secreta", "not a hash"));
}

TEST(CryptoTest, BcryptRefusals) {
    const std::string longest(72, 'x');
    auto hash = BcryptHash(longest, 4);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(BcryptVerify(longest, *hash));
    // bcrypt would read only the first 72 bytes: a longer password must not match.
    EXPECT_FALSE(BcryptVerify(longest + "y", *hash));

    auto too_long = BcryptHash(longest + "y");
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(Is(too_long.error(), ErrPasswordTooLong));
    EXPECT_EQ(too_long.error().Text(), "bcrypt: password length exceeds 72 bytes");

    auto with_nul = BcryptHash(std::string_view("ab\0cd", 5), 4);
    ASSERT_FALSE(with_nul);
    EXPECT_TRUE(Is(with_nul.error(), ErrPasswordHasNul));
    EXPECT_FALSE(BcryptVerify(std::string_view("ab\0cd", 5), *hash));

    // Costs 3 and 32 lie just outside the range bcrypt allows, 4 to 31.
    EXPECT_FALSE(BcryptHash("x", 3));
    EXPECT_FALSE(BcryptHash("x", 32));

    for (const std::string_view unreadable :
         {"", "*0", "not a hash", "$2b$10$short", "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0",
          "abJnggxhB/yWI"}) {
        EXPECT_FALSE(BcryptVerify("x", unreadable)) << unreadable;
    }
    // A DES crypt of "x" must not verify: only bcrypt hashes are accepted.
    EXPECT_FALSE(BcryptVerify("test", "aaqPiZY5xR5l."));
}

}  // namespace
}  // namespace telvora::platform
