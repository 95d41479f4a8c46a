/*
 * Decides who may use the API and Socket.IO. Both entry checks go the same way: let everyone in
 * while no credentials file exists, turn away an address that is locked out, take the login and
 * password from the request, then verify them on the blocking pool. CredentialStore keeps a salted
 * PBKDF2 hash in a file and remembers recent successes as digests, while LoginThrottle counts
 * failures per address. The digests and the throttle are shared between threads, each behind its
 * own mutex.
 */
#include "http/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/env.h"
#include "http/offload.h"

namespace velkor::web {
namespace {

// Applies to newly saved records only. Each record carries its own count, which verify uses, so
// changing this leaves existing logins working.
constexpr int kIterations = 120000;
constexpr std::size_t kHashBytes = 32;

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// The salt goes in as the bytes of its hex text, not decoded; save and verify must agree on that
// or no stored hash would match. The result is 64 hex characters for 32 bytes.
std::string pbkdf2(std::string_view password, const std::string& salt, int iterations) {
  unsigned char out[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), kHashBytes,
                        out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return to_hex(out, kHashBytes);
}

std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return to_hex(out, n);
}

std::optional<nlohmann::json> read_stored() {
  std::ifstream in(CredentialStore::path());
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing with exceptions off gives a discarded value for malformed text. That is not an object,
  // so broken JSON and missing members end in the same error.
  auto stored = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!stored.is_object() || !stored.contains("login") || !stored.contains("salt") ||
      !stored.contains("hash") || !stored.contains("iterations"))
    throw std::runtime_error("the credentials file " + CredentialStore::path() + " is damaged");
  return stored;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. The size test comes first
// because the comparison needs equal lengths.
bool equal_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Digests of (stored record, login, password) that verified; bounded.
std::mutex verified_mutex;
// Spares repeated requests the costly key derivation. Guarded by verified_mutex.
std::set<std::string> verified;

std::optional<Response> refusal(const std::string& text, unsigned status) {
  Response r = Response::error(text, status);
  // Named after the Basic credentials it expects, but not "Basic": that
  // would make browsers show their own login dialog and then attach the
  // remembered login to requests that other sites make.
  if (status == 401)
    r.headers.emplace_back(http::field::www_authenticate, "VelkorBasic realm=\"velkor-agent\"");
  return r;
}

}  // namespace

std::string CredentialStore::path() {
  return env::path("/var/lib/velkor/operator_credentials");
}

bool CredentialStore::is_set() {
  return std::filesystem::exists(path());
}

bool CredentialStore::verify(std::string_view login, std::string_view password) {
  auto stored = read_stored();
  if (!stored) return true;
  // The stored record is part of the digest, so saving new credentials, which brings a new salt,
  // makes earlier digests useless without clearing the set. The zero bytes separate the parts:
  // "ab" with "c" and "a" with "bc" give different digests.
  std::string record = stored->dump();
  std::string digest =
      sha256_hex(record + '\0' + std::string(login) + '\0' + std::string(password));
  {
    std::lock_guard lock(verified_mutex);
    if (verified.count(digest)) return true;
  }
  std::string salt = (*stored)["salt"];
  // Runs outside the lock, so one slow derivation does not hold up other logins. Two threads may
  // derive the same login at once; inserting the digest twice does no harm.
  std::string hash = pbkdf2(password, salt, (*stored)["iterations"].get<int>());
  // A single & evaluates both comparisons, so a wrong login takes the same path as a wrong
  // password.
  bool ok = equal_text(login, (*stored)["login"].get<std::string>()) &
            equal_text(hash, (*stored)["hash"].get<std::string>());
  if (ok) {
    std::lock_guard lock(verified_mutex);
    // Emptying the whole set keeps it within 64 digests; a login dropped this way is derived again
    // at its next request.
    if (verified.size() >= 64) verified.clear();
    verified.insert(digest);
  }
  return ok;
}

bool CredentialStore::save(std::string_view login, std::string_view password) {
  std::string salt = env::random_hex(16);
  nlohmann::json record = {{"login", login},
                           {"salt", salt},
                           {"iterations", kIterations},
                           {"hash", pbkdf2(password, salt, kIterations)}};
  std::filesystem::path file(path());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The record is written beside the target, flushed and then renamed over it, so a reader sees
  // either the old file or the complete new one. The temporary file has to be in the same
  // directory because rename does not cross file systems.
  std::string tmp = file.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = record.dump();
  // A short write counts as a failure, and fsync still runs after it; either one drops the
  // temporary file and leaves the old record in place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::chrono::seconds> LoginThrottle::blocked(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (it->second.until <= now) return std::nullopt;
  // Rounded up so that a lock still in force never reports 0 seconds: 0.2 s left gives 1.
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
}

std::optional<std::chrono::seconds> LoginThrottle::failure(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (entries_.size() > 10000) {
    // Forget addresses that have been quiet for an hour.
    std::erase_if(entries_,
                  [&](const auto& e) { return now - e.second.last > std::chrono::hours(1); });
  }
  Entry& e = entries_[address];
  e.last = now;
  // The count goes on after a lock expires, so the next failure locks for longer; a success, a
  // reset or the clean-up above starts it afresh.
  if (++e.failures < kFreeAttempts) return std::nullopt;
  // The lock doubles from 30 s with each further failure: 30, 60, 120, 240, 480, then 960 held at
  // 900. Capping the shift at 5 keeps it from overflowing.
  int doublings = std::min(e.failures - kFreeAttempts, 5);
  auto locked_for = std::min(std::chrono::seconds(30 << doublings), std::chrono::seconds(900));
  e.until = now + locked_for;
  return locked_for;
}

void LoginThrottle::success(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

void LoginThrottle::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

LoginThrottle& login_throttle() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down at
  // exit.
  static auto* throttle = new LoginThrottle;
  return *throttle;
}

std::optional<std::pair<std::string, std::string>> parse_basic(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
  // Every 4 characters decode to 3 bytes, and EVP_DecodeBlock counts the padding as zero bytes.
  // "YTo=" reports 3; taking off one for the '=' leaves the 2 bytes "a:".
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (encoded.back() == '=') --len;
  if (encoded.size() >= 2 && encoded[encoded.size() - 2] == '=') --len;
  decoded.resize(len);
  // Split at the first colon, so a password may contain colons but a login may not: "a:b:c" gives
  // "a" and "b:c".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

namespace {

// `channel` names what was logged in to ("API", "Socket.IO") in the lines.
awaitable<bool> verify_from(std::string address, std::string login, std::string password,
                            const char* channel, log::Logger& logger) {
  // The strings are taken by value and live in this coroutine's frame, so the references stay
  // valid while the pool works.
  bool ok = co_await offload([&] { return CredentialStore::verify(login, password); });
  if (ok) {
    login_throttle().success(address);
    co_return true;
  }
  // The login is left out too: a password typed into the login field is
  // common enough.
  logger.warning(std::string("Неудачная попытка входа (") + channel + ") с адреса " + address);
  if (auto lock = login_throttle().failure(address))
    logger.warning("Адрес " + address + " заблокирован на " + std::to_string(lock->count()) +
                   " с после неудачных попыток входа подряд");
  co_return false;
}

}  // namespace

awaitable<std::optional<Response>> check_api_access(const Request& request, log::Logger& logger) {
  if (!CredentialStore::is_set()) co_return std::nullopt;
  // Asked before anything is verified, so a locked address causes no key derivation.
  if (auto wait = login_throttle().blocked(request.remote)) {
    auto r = refusal("Слишком много неудачных попыток входа. Повторите позже.", 429);
    r->headers.emplace_back(http::field::retry_after, std::to_string(wait->count()));
    co_return r;
  }
  auto credentials = parse_basic(request.header(http::field::authorization));
  // A request without readable credentials is refused but not counted as a failed attempt.
  if (!credentials) co_return refusal("Требуется авторизация", 401);
  if (!co_await verify_from(request.remote, credentials->first, credentials->second, "API",
                            logger))
    co_return refusal("Неверный логин или пароль", 401);
  co_return std::nullopt;
}

awaitable<bool> check_socket_access(nlohmann::json auth, std::string address,
                                    log::Logger& logger) {
  if (!CredentialStore::is_set()) co_return true;
  if (login_throttle().blocked(address)) co_return false;
  // The kinds are checked before the members are converted to strings below, which would throw on
  // other kinds. As with the API, a malformed login is not counted as a failure.
  if (!auth.is_object() || !auth.contains("login") || !auth.contains("password") ||
      !auth["login"].is_string() || !auth["password"].is_string())
    co_return false;
  co_return co_await verify_from(address, auth["login"], auth["password"], "Socket.IO", logger);
}

}  // namespace velkor::web
