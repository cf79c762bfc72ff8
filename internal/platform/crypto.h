// Secrets and their encodings: random bytes, hex, base32, URL-safe base64, SHA-256, constant-time
// comparison and bcrypt password hashes. OpenSSL and libxcrypt stay inside crypto.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace telvora::platform {

// n bytes from the operating system's cryptographically secure source (via OpenSSL).
Result<std::string> RandomBytes(std::size_t n);

// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);
// RFC 4648 base32, lower-cased, without padding.
std::string Base32(std::string_view bytes);
// RFC 4648 URL-safe base64 (A-Z a-z 0-9 - _), without padding.
std::string Base64URL(std::string_view bytes);

// The 32-byte SHA-256 digest, raw and in lower-case hex.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Compares every byte when the lengths are equal, so the time does not tell where a secret
// differs; different lengths compare false at once (a length is not secret).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// bcrypt reads at most 72 bytes; longer passwords are refused rather than silently cut.
inline const Error ErrPasswordTooLong = Error::Sentinel("bcrypt: password length exceeds 72 bytes");
// A NUL byte would end the password early inside crypt, so such passwords are refused too.
inline const Error ErrPasswordHasNul = Error::Sentinel("bcrypt: password contains a NUL byte");

inline constexpr int kBcryptDefaultCost = 10;

// A "$2b$" bcrypt hash of password with a fresh random salt.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// True when password matches hash. A hash that cannot be read, or a password bcrypt would refuse,
// is false.
bool BcryptVerify(std::string_view password, std::string_view hash);

// BcryptVerify run on a thread of its own at the lowest CPU priority (SCHED_IDLE), one check after
// another within a budget of processor time (a sixteenth of one processor, up to a second at
// once), so that a flood of password guesses takes only CPU time nothing else wants, and little of
// it. Waits for the answer.
bool BcryptVerifyIdle(std::string_view password, std::string_view hash);

}  // namespace telvora::platform
