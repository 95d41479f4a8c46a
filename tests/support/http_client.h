// Test support: a plain synchronous HTTP/1.1 client for talking to servers on
// 127.0.0.1, one request per connection ("Connection: close" unless the
// caller's headers say otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace velkor::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; throws when it is not.
  nlohmann::json json() const;
};

// Sends one request and reads the whole answer (by default a 30 s limit for
// both). Throws boost::system::system_error when the exchange fails.
HttpReply http_request(std::uint16_t port, http::verb verb, const std::string& target,
                       const std::string& body = "", const std::string& content_type = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace velkor::testing
