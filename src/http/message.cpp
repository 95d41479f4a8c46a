/*
 * Decodes what arrives in an HTTP request into plain values and builds the replies handlers
 * return. The server uses the URL helpers on the target before routing, while headers and the JSON
 * body are read from the raw message when a handler asks for them. An unusable body is reported by
 * throwing BodyError, which carries the status to answer with.
 */
#include "http/message.h"

#include <charconv>
#include <ctime>

namespace velkor::web {

std::string Request::header(http::field field) const {
  auto it = raw.find(field);
  return it == raw.end() ? std::string() : std::string(it->value());
}

nlohmann::json Request::json() const {
  std::string type = header(http::field::content_type);
  auto semi = type.find(';');
  // Without a ';' the position is npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowercased to "application/json".
  std::string mime = type.substr(0, semi);
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool is_json =
      mime == "application/json" || (mime.rfind("application/", 0) == 0 && mime.size() > 5 &&
                                     mime.compare(mime.size() - 5, 5, "+json") == 0);
  if (!is_json)
    throw BodyError(415,
                    "415 Unsupported Media Type: the request body was not sent as JSON "
                    "(Content-Type is not 'application/json')");
  // With exceptions turned off a parse failure yields a discarded value, which is tested next.
  auto value = nlohmann::json::parse(raw.body(), nullptr, false);
  if (value.is_discarded())
    throw BodyError(400, "400 Bad Request: the request body is not valid JSON");
  return value;
}

// Text that is not a number gives 0, but the router fills an int parameter only with 1 to 18
// digits, which fit. A name the route does not have makes at() throw std::out_of_range.
long long Request::int_param(const std::string& name) const {
  const std::string& text = params.at(name);
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

Response Response::json(const nlohmann::json& value, unsigned status) {
  Response r;
  r.status = status;
  // Invalid UTF-8 inside a string is replaced; the default handler would throw here instead.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, unsigned status, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::error(const std::string& text, unsigned status) {
  return json(nlohmann::json{{"error", text}}, status);
}

std::string http_date(std::chrono::system_clock::time_point t) {
  // Fixed English names keep the date independent of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Makes a single pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape such
// as "%4" or "%zz" is copied through unchanged.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an encoded %26 stays inside its value. "a=1&a=2&b"
// gives a = "1" and b = "".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace velkor::web
