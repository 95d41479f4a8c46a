// The request and response types that route handlers see, and the JSON
// conventions of the API (HTTP dates, reading a JSON body).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace velkor::web {

using RawRequest = http::request<http::string_body>;

// Reading a body as JSON failed: not sent as JSON, or not parseable. The text
// says which; handlers put it into their failure answers.
class BodyError : public std::runtime_error {
 public:
  BodyError(unsigned status, const std::string& what) : std::runtime_error(what), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

struct Request {
  RawRequest raw;
  std::string path;                           // percent-decoded, without the query
  std::map<std::string, std::string> query;   // decoded query parameters (first value wins)
  std::map<std::string, std::string> params;  // route parameters by name
  std::string remote;                         // the client's address

  http::verb method() const { return raw.method(); }
  std::string header(http::field field) const;
  // The body as JSON. Throws BodyError (415 when the content type is not
  // application/json, 400 when the body does not parse).
  nlohmann::json json() const;
  // A <int:...> parameter as a number.
  long long int_param(const std::string& name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
  std::optional<std::string> file;  // a file to send as the body instead

  static Response json(const nlohmann::json& value, unsigned status = 200);
  static Response text(std::string body, unsigned status, std::string content_type);
  // {"error": text} with the status.
  static Response error(const std::string& text, unsigned status);
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t);

std::string percent_decode(std::string_view text, bool plus_as_space);
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace velkor::web
