#include "miners/web_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/descriptors.h"
#include "miners/cgminer_api.h"
#include "miners/hedge.h"

namespace velkor::miners {
namespace {

// Also forms the start of the challenge cache's key, so the port must stay in it: two web servers
// on one host keep separate challenges.
std::string where(const WebTarget& t) {
  return t.host + ":" + std::to_string(t.port);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::string md5_hex(const std::string& text) {
  // The algorithm and a context kept per thread: EVP_Digest with EVP_md5()
  // looks the algorithm up and makes a context on every call, which cost
  // more than the hashing of these short texts.
  thread_local const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md5(
      EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md5 || !context || EVP_DigestInit_ex2(context.get(), md5.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out, &n) != 1)
    throw MinerApiError("no MD5 for the Digest answer");
  return hex(out, n);
}

std::string random_cnonce() {
  // Drawn from OpenSSL's generator a block at a time: each draw from it
  // costs more than the Digest hashing, and a visit makes several.
  constexpr std::size_t kSize = 8, kBlock = 32 * kSize;
  thread_local unsigned char block[kBlock];
  thread_local std::size_t used = kBlock;
  if (used == kBlock) {
    if (RAND_bytes(block, sizeof block) != 1) throw MinerApiError("no random bytes for a cnonce");
    used = 0;
  }
  std::string cnonce = hex(block + used, kSize);
  used += kSize;
  return cnonce;
}

// The parameters of one challenge: `Digest realm="a, b", nonce=..., qop="auth,auth-int"`.
// Names are lower-cased; quoted values may hold commas and backslash escapes.
std::map<std::string, std::string> challenge_params(const std::string& challenge) {
  std::map<std::string, std::string> params;
  std::size_t i = 0;
  auto skip = [&](const char* chars) {
    while (i < challenge.size() && std::strchr(chars, challenge[i])) ++i;
  };
  skip(" \t");
  // The scheme ends at the first blank.
  while (i < challenge.size() && challenge[i] != ' ' && challenge[i] != '\t') ++i;
  // Each round moves forward: after the skip comes the end, an '=' or the first character of a
  // name, so malformed input cannot hold the loop in place.
  while (i < challenge.size()) {
    skip(" \t,");
    std::size_t name_begin = i;
    while (i < challenge.size() && challenge[i] != '=' && challenge[i] != ',' &&
           challenge[i] != ' ')
      ++i;
    std::string name = lower(challenge.substr(name_begin, i - name_begin));
    skip(" \t");
    if (i >= challenge.size() || challenge[i] != '=') {
      // A bare name gets an empty value but does not replace an earlier one; with name=value given
      // twice, the last wins.
      if (!name.empty()) params.emplace(name, "");
      continue;
    }
    ++i;
    skip(" \t");
    std::string value;
    if (i < challenge.size() && challenge[i] == '"') {
      ++i;
      while (i < challenge.size() && challenge[i] != '"') {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (challenge[i] == '\\' && i + 1 < challenge.size()) ++i;
        value.push_back(challenge[i++]);
      }
      // When the closing quote is absent this leaves i one past the end, so the bounds tests must
      // stay "less than" and not become "not equal".
      ++i;  // closing quote
    } else {
      while (i < challenge.size() && challenge[i] != ',' && challenge[i] != ' ')
        value.push_back(challenge[i++]);
    }
    if (!name.empty()) params[name] = value;
  }
  return params;
}

// `value` quoted onto `out`.
void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// What an answer needs of a challenge, read once: a miner's pages answer
// the same challenge for minutes.
struct DigestChallenge {
  std::string realm, nonce, algorithm;
  std::optional<std::string> opaque;
  bool sess = false, qop_auth = false;
};

DigestChallenge read_challenge(const std::string& challenge) {
  auto params = challenge_params(challenge);
  DigestChallenge read;
  read.realm = params["realm"];
  read.nonce = params["nonce"];
  if (auto it = params.find("algorithm"); it != params.end()) read.algorithm = it->second;
  read.sess = lower(read.algorithm) == "md5-sess";
  // Of the offered protections only "auth" is spoken; a challenge offering
  // just "auth-int" is answered in the older form without qop.
  if (auto it = params.find("qop"); it != params.end()) {
    std::string offered = lower(it->second);
    std::size_t pos = 0;
    while (pos <= offered.size()) {
      std::size_t comma = offered.find(',', pos);
      std::string token =
          offered.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      token.erase(0, token.find_first_not_of(' '));
      token.erase(token.find_last_not_of(' ') + 1);
      if (token == "auth") read.qop_auth = true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  if (auto it = params.find("opaque"); it != params.end()) read.opaque = it->second;
  return read;
}

std::string digest_answer(const DigestChallenge& c, const std::string& method,
                          const std::string& uri, const std::string& user,
                          const std::string& password, const std::string& cnonce,
                          unsigned nonce_count) {
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonce_count);
  std::string text;
  auto joined = [&text](std::initializer_list<std::string_view> parts) -> const std::string& {
    text.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text.push_back(':');
      text.append(parts.begin()[i]);
    }
    return text;
  };
  std::string ha1 = md5_hex(joined({user, c.realm, password}));
  if (c.sess) ha1 = md5_hex(joined({ha1, c.nonce, cnonce}));
  const std::string ha2 = md5_hex(joined({method, uri}));
  const std::string response = c.qop_auth
                                   ? md5_hex(joined({ha1, c.nonce, nc, cnonce, "auth", ha2}))
                                   : md5_hex(joined({ha1, c.nonce, ha2}));

  std::string out;
  out.reserve(160 + user.size() + c.realm.size() + c.nonce.size() + uri.size() +
              (c.opaque ? c.opaque->size() : 0));
  out += "Digest username=";
  append_quoted(out, user);
  out += ", realm=";
  append_quoted(out, c.realm);
  out += ", nonce=";
  append_quoted(out, c.nonce);
  out += ", uri=";
  append_quoted(out, uri);
  if (!c.algorithm.empty()) out.append(", algorithm=").append(c.algorithm);
  if (c.qop_auth || c.sess) {
    out += ", cnonce=";
    append_quoted(out, cnonce);
  }
  if (c.qop_auth) out.append(", nc=").append(nc).append(", qop=auth");
  out += ", response=";
  append_quoted(out, response);
  if (c.opaque) {
    out += ", opaque=";
    append_quoted(out, *c.opaque);
  }
  return out;
}

// The name must be followed by a blank or the end, so "Digestive" does not count. The npos test
// comes first because substr would throw for that position.
bool is_digest(const std::string& challenge) {
  std::size_t begin = challenge.find_first_not_of(" \t");
  return begin != std::string::npos && lower(challenge.substr(begin, 6)) == "digest" &&
         (challenge.size() == begin + 6 || challenge[begin + 6] == ' ');
}

}  // namespace

// An absent header and an empty one look the same to the caller.
std::string WebReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string digest_authorization(const std::string& challenge, const std::string& method,
                                 const std::string& uri, const std::string& user,
                                 const std::string& password, const std::string& cnonce,
                                 unsigned nonce_count) {
  return digest_answer(read_challenge(challenge), method, uri, user, password, cnonce,
                       nonce_count);
}

namespace {

// The last Digest challenge each web server gave, so that later requests
// answer it at once instead of first being refused: servers accept a nonce
// for a while (our miners for minutes), which saves a round trip on every
// request after the first. A stale or refused nonce costs what no cache
// would: the fresh challenge in the 401 is answered once more.
class DigestChallenges {
 public:
  struct Entry {
    std::string challenge;
    unsigned nonce_count = 0;
    std::shared_ptr<const DigestChallenge> read;  // the challenge, read
  };

  struct Known {
    std::shared_ptr<const DigestChallenge> read;
    unsigned nonce_count;
  };
  std::optional<Known> next(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    ++it->second.nonce_count;
    return Known{it->second.read, it->second.nonce_count};
  }
  void remember(const std::string& key, const std::string& challenge, unsigned nonce_count) {
    std::lock_guard lock(mutex_);
    // One entry per miner's web server; a farm larger than the bound only
    // loses the saving for a while.
    if (entries_.size() >= kMaxEntries && !entries_.count(key)) entries_.clear();
    Entry& entry = entries_[key];
    if (entry.challenge != challenge)
      entry = Entry{challenge, nonce_count,
                    std::make_shared<const DigestChallenge>(read_challenge(challenge))};
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  static constexpr std::size_t kMaxEntries = 16384;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

DigestChallenges& digest_challenges() {
  static DigestChallenges cache;
  return cache;
}

}  // namespace

namespace {

awaitable<WebReply> exchange(const WebTarget& target, WebRequest request, const std::string* user,
                             const std::string* password, bool hedged);

// A second ask owns what it refers to: it may outlive the first.
awaitable<WebReply> exchange_owned(WebTarget target, WebRequest request,
                                   std::optional<std::string> user, std::string password) {
  co_return co_await exchange(target, std::move(request), user ? &*user : nullptr, &password,
                              false);
}

// One request and, given a login, the Digest exchange around it, in a single
// coroutine: a miner visit has several pages in flight at once, and a frame
// per layer for each of them was a large part of what a visit holds while it
// waits. `user` and `password` are the caller's, alive while it waits.
// `hedged`, the whole exchange is asked once more beside it when slow
// (Hedge); the second has what is left of the time limit of one request.
awaitable<WebReply> exchange(const WebTarget& target, WebRequest request, const std::string* user,
                             const std::string* password, bool hedged) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Hedge<WebReply>> hedge;
  if (hedged)
    hedge.emplace(executor, target.hedge_after, [&target, &request, user, password] {
      return exchange_owned(second_ask_target(target), request,
                            user ? std::optional<std::string>(*user) : std::nullopt,
                            password ? *password : std::string());
    });
  DigestChallenges* cache = nullptr;
  std::string key, authorization;
  if (user) {
    key = where(target) + "|" + *user;
    cache = &digest_challenges();
    if (auto known = cache->next(key))
      authorization = digest_answer(*known->read, request.method, request.target, *user,
                                    *password, random_cnonce(), known->nonce_count);
  }
  auto no_answer = [&] {
    return MinerUnreachableError(where(target) + ": no answer within " +
                                 std::to_string(target.timeout.count()) + " ms");
  };
  // What a failed request says, `sent` once it went out.
  auto failure_of = [&](const boost::system::error_code& code, bool sent, bool passed) {
    if (passed) return std::make_exception_ptr(no_answer());
    descriptors::note(code);
    if (code == http::error::body_limit || code == http::error::buffer_overflow ||
        code == http::error::header_limit)
      return std::make_exception_ptr(MinerApiError(where(target) + ": reply larger than " +
                                                   std::to_string(target.max_reply) + " bytes"));
    if (code == http::error::end_of_stream || code == asio::error::eof ||
        code == asio::error::connection_reset || code == http::error::partial_message)
      return std::make_exception_ptr(MinerUnreachableError(
          where(target) + (sent ? ": connection closed before a reply" : ": connection closed")));
    if (code.category() == http::make_error_code(http::error::bad_version).category())
      return std::make_exception_ptr(
          MinerApiError(where(target) + ": unreadable HTTP reply (" + code.message() + ")"));
    return std::make_exception_ptr(MinerUnreachableError(where(target) + ": " + code.message()));
  };

  // Asked at most twice: once more only when a login answers a challenge.
  for (bool answering = false;; answering = true) {
    // The request is needed again only while a challenge may still come,
    // or a second ask may start.
    const bool last = (!user || answering) && !hedge;
    auto socket = std::make_shared<tcp::socket>(executor);
    SocketDeadline deadline(socket, target.timeout);
    if (hedge) hedge->watch(socket);

    http::response_parser<http::string_body> parser;
    parser.body_limit(target.max_reply);
    bool sent = false;
    std::exception_ptr failure;
    try {
      co_await connect_to(*socket, target.host, target.port);

      {
        // Gone, with the request's own fields, before the wait for the
        // answer: the longest part of a request.
        http::request<http::string_body> req;
        req.method_string(request.method);
        req.target(request.target);
        req.version(11);
        req.set(http::field::host,
                target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port));
        req.set(http::field::user_agent, "velkor-agent");
        req.set(http::field::connection, "close");
        for (const auto& [name, value] : request.headers) req.set(name, value);
        if (!authorization.empty()) req.set(http::field::authorization, authorization);
        if (!request.body.empty() || !request.content_type.empty()) {
          if (!request.content_type.empty())
            req.set(http::field::content_type, request.content_type);
          req.body() = last ? std::move(request.body) : request.body;
        }
        req.prepare_payload();
        if (last) request = WebRequest();
        std::string().swap(authorization);
        co_await http::async_write(*socket, req, use_awaitable);
      }
      sent = true;

      beast::flat_buffer buffer;
      co_await http::async_read(*socket, buffer, parser, use_awaitable);
    } catch (const boost::system::system_error& e) {
      deadline.cancel();
      failure = failure_of(e.code(), sent, deadline.passed());
    }
    deadline.cancel();
    if (!failure && deadline.passed()) failure = std::make_exception_ptr(no_answer());
    if (failure && hedge) {
      if (auto second = co_await hedge->second_answer()) co_return std::move(*second);
    }
    if (failure) std::rethrow_exception(failure);

    auto& res = parser.get();
    WebReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name = lower(std::string(field.name_string()));
      std::string value(field.value());
      auto [it, fresh] = reply.headers.emplace(name, value);
      if (fresh) continue;
      // A server may offer several challenges; the Digest one is the one spoken.
      if (name == "www-authenticate") {
        if (!is_digest(it->second) && is_digest(value)) it->second = value;
      } else {
        it->second += ", " + value;
      }
    }
    reply.body = std::move(res.body());
    if (!user) co_return reply;

    if (answering) {
      // A refused answer to a fresh challenge means wrong credentials: keep
      // nothing that would send them unasked.
      if (reply.status == 401) cache->forget(key);
      co_return reply;
    }
    if (reply.status != 401) co_return reply;
    std::string challenge = reply.header("www-authenticate");
    if (!is_digest(challenge)) {
      cache->forget(key);
      co_return reply;
    }
    authorization = digest_authorization(challenge, request.method, request.target, *user,
                                         *password, random_cnonce());
    // Remembered before it is answered: a visit cut short by its time limit
    // still spares the next one the refusal.
    cache->remember(key, challenge, 1);
  }
}

bool hedges(const WebTarget& target, const WebRequest& request) {
  return request.may_repeat && hedges_within(target);
}

}  // namespace

awaitable<WebReply> web_request(const WebTarget& target, WebRequest request) {
  const bool hedged = hedges(target, request);
  return exchange(target, std::move(request), nullptr, nullptr, hedged);
}

awaitable<WebReply> web_request_digest(const WebTarget& target, WebRequest request,
                                       const std::string& user, const std::string& password) {
  const bool hedged = hedges(target, request);
  return exchange(target, std::move(request), &user, &password, hedged);
}

}  // namespace velkor::miners
