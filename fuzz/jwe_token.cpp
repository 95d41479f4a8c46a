// A compact JWE token opened with the shared password (JWEUtility::decrypt).
//
// The first byte picks what the rest is:
//   0  the token text itself: parts, header, base64url, sizes;
//   1  a protected header and a plaintext (split at the first separator),
//      sealed here with the right key, so the checks behind the tag are
//      reached: the header's members, raw DEFLATE of any bytes, the JSON;
//   2  a payload sealed by encrypt(): it must open to the same JSON.
// Anything else is mode 0. Failures must be JWEError, nothing else.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/jwe.h"
#include "fuzz_input.h"

namespace {

constexpr const char* kPassword = "fuzz-password";

std::string base64url(std::string_view bytes) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// The token a peer holding the password would make from this header and
// these plaintext bytes (already compressed, or not, as the header says).
std::string seal(std::string_view header, std::string_view plain) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kPassword), std::strlen(kPassword), key);
  const unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string protected_header = base64url(header);
  std::string cipher(plain.size() + 16, '\0');
  unsigned char tag[16];
  int len = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(protected_header.data()),
                    static_cast<int>(protected_header.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(len + tail));
  return protected_header + ".." +
         base64url(std::string_view(reinterpret_cast<const char*>(iv), sizeof iv)) + "." +
         base64url(cipher) + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velkor::JWEUtility jwe;  // reused, as the producer reuses its contexts
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest = velkor::fuzz::as_text(data + 1, size - 1);
  try {
    if (mode == 1) {
      auto parts = velkor::fuzz::split_parts(rest, 2);
      std::string_view plain = parts.size() > 1 ? parts[1] : std::string_view();
      jwe.decrypt(seal(parts[0], plain), kPassword);
    } else if (mode == 2) {
      auto expected = nlohmann::json::parse(rest, nullptr, false);
      std::string token = jwe.encrypt(rest, kPassword);
      auto opened = jwe.decrypt(token, kPassword);
      if (!expected.is_discarded() && opened != expected) std::abort();
    } else {
      jwe.decrypt(rest, kPassword);
    }
  } catch (const velkor::JWEError&) {
  }
  return 0;
}
