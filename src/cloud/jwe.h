// Sealing of the telemetry sent to the cloud: compact JWE tokens with a key
// shared by password ("alg":"dir", "enc":"A256GCM", "zip":"DEF"). The content
// key is the SHA-256 digest of the password's bytes; each token carries a fresh
// random 96-bit IV; the payload is compressed with raw DEFLATE before AES-GCM.
//
// Threading: a JWEUtility keeps its cipher and zlib contexts between calls, so
// one instance belongs to one thread at a time; separate instances are
// independent. get_local_ip is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

// Every failure of encrypt ("Encryption failed: …") and decrypt
// ("Decryption failed: …").
class JWEError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JWEUtility {
 public:
  JWEUtility();
  ~JWEUtility();
  JWEUtility(const JWEUtility&) = delete;
  JWEUtility& operator=(const JWEUtility&) = delete;

  // The payload text (UTF-8) sealed with the password: five base64url parts
  // without padding, the second one empty. No password (nullopt) fails; the
  // empty password is a password like any other.
  std::string encrypt(std::string_view payload, std::optional<std::string_view> password);

  // The reverse: checks and opens a token sealed with the password (by us or
  // by any JWE implementation using the same key and algorithms), inflates
  // the plaintext when the header says "zip":"DEF", and parses it as JSON.
  nlohmann::json decrypt(std::string_view token, std::optional<std::string_view> password);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  std::vector<unsigned char> buffer_;  // compressed plaintext, then ciphertext
  std::string text_;                   // inflated plaintext
};

// The agent's own IPv4 address on its primary route (no packet is sent), or
// kLocalIpUnknown when there is no route or the lookup fails.
inline constexpr std::string_view kLocalIpUnknown = "Не удалось определить локальный IP";
std::string get_local_ip();

}  // namespace velkor
