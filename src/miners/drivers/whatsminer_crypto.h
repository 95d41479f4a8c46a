// The cryptography of the Whatsminer privileged API (btminer on 4028), as
// the vendor's API document describes it: a key derived from the admin
// password with md5-crypt and the salt the unit gives out with its token, a
// per-token signature, and AES-256-ECB over the command with sha256 of the
// key, carried as base64. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::miners {

// md5-crypt ("$1$salt$hash", as `openssl passwd -1 -salt salt password`
// writes it); the salt is cut at its first '$' and at 8 characters.
std::string md5_crypt(std::string_view password, std::string_view salt);
// The hash part of md5_crypt: what follows the third '$'.
std::string md5_crypt_hash(std::string_view password, std::string_view salt);

// key = hash of md5-crypt(admin password, salt).
std::string whatsminer_key(std::string_view password, std::string_view salt);
// sign = hash of md5-crypt(key + last four characters of time, newsalt).
std::string whatsminer_sign(std::string_view key, std::string_view time, std::string_view newsalt);

// AES-256-ECB with sha256(key) as the cipher key; the plain text is padded
// with NUL bytes to whole blocks, and trailing NULs are dropped on the way
// back. Both sides carry base64.
std::string whatsminer_encrypt(std::string_view key, std::string_view plain);
// None when the text is not base64 of whole blocks.
std::optional<std::string> whatsminer_decrypt(std::string_view key, std::string_view base64);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velkor::miners
