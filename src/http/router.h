// Route table of the API: patterns with <int:name> (decimal whole number)
// and <string:name> (any text without "/") segments, matched on the decoded
// path. A pattern ending in "/" also answers its path without the slash with
// a redirect; a request with a slash the pattern lacks matches nothing.
//
// Threading: built once at start, then read-only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/message.h"

namespace velkor::web {

using RouteHandler = std::function<awaitable<Response>(Request&)>;

class Router {
 public:
  // Registers a handler; throws std::invalid_argument for a bad pattern or a
  // method registered twice for one pattern.
  void add(http::verb method, const std::string& pattern, RouteHandler handler);

  struct Match {
    enum class Kind { kNone, kFound, kMethodNotAllowed, kRedirect } kind = Kind::kNone;
    const RouteHandler* handler = nullptr;
    std::map<std::string, std::string> params;
    std::vector<http::verb> allowed;  // methods of the matched path (with HEAD for GET)
    std::string location;             // for kRedirect
  };
  Match match(http::verb method, const std::string& path) const;

  std::size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    enum class Kind { kLiteral, kInt, kString } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    bool trailing_slash;
    std::map<http::verb, RouteHandler> handlers;
  };
  static bool match_segments(const Route& route, const std::vector<std::string_view>& parts,
                             std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

}  // namespace velkor::web
