// A small HTTP/1.1 client for miners' web interfaces: one request per
// connection, a time limit over the whole exchange, a bound on the reply,
// and HTTP Digest authentication (MD5, qop "auth") for firmware that asks
// for it. Coroutines on the caller's executor; nothing blocks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/asio.h"

namespace velkor::miners {

struct WebTarget {
  std::string host;
  std::uint16_t port = 80;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_reply = 4 << 20;
  // A request that may repeat not answered within this is asked once more
  // beside the first (Hedge), within what is left of `timeout`; 0: never.
  std::chrono::milliseconds hedge_after{0};
};

struct WebRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::string content_type;  // set with a body
  std::map<std::string, std::string> headers;
  // It changes nothing on the miner (a page read), so it may be asked twice.
  bool may_repeat = false;
};

struct WebReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lower_name) const;
};

// Throws MinerApiError when the miner cannot be reached, does not answer
// within the time limit, or answers beyond the bound. Any status is a reply.
awaitable<WebReply> web_request(const WebTarget& target, WebRequest request);

// Sends the request; when the answer is 401 with a Digest challenge, sends
// it once more with the credentials. A second 401 is a reply like any other
// (the caller reports the wrong password). The challenge a server last gave
// is remembered (per host, port and user, for the whole process), and later
// requests answer it straight away; the server's refusal of a stale nonce
// falls back to the exchange above.
awaitable<WebReply> web_request_digest(const WebTarget& target, WebRequest request,
                                       const std::string& user, const std::string& password);

// The Authorization header value answering one Digest challenge (the
// WWW-Authenticate value); exposed for tests. `cnonce` fixed by tests.
std::string digest_authorization(const std::string& challenge, const std::string& method,
                                 const std::string& uri, const std::string& user,
                                 const std::string& password, const std::string& cnonce,
                                 unsigned nonce_count = 1);

}  // namespace velkor::miners
