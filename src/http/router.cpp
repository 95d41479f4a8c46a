/*
 * Compiles route patterns into typed segments and finds the handler for a request path.
 * Registration and lookup cut paths with the same splitter and set a final slash aside as a flag,
 * so the two sides compare segment by segment. Lookup scans the whole table before deciding
 * between a handler, a refusal of the method, a redirect and no match.
 */
#include "http/router.h"

#include <set>
#include <stdexcept>

namespace velkor::web {
namespace {

// Empty segments are kept: "/a//b" gives "a", "", "b", and "/" gives one empty part. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Eighteen digits stay below the long long maximum of about 9.2e18, so Request::int_param cannot
// overflow on accepted text. Signs are refused; leading zeros pass.
bool is_decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void Router::add(http::verb method, const std::string& pattern, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + pattern);
  for (auto& route : routes_) {
    // Patterns are compared as text, so "/a/<int:x>" and "/a/<int:y>" become separate routes even
    // though they match the same paths.
    if (route.pattern != pattern) continue;
    if (!route.handlers.emplace(method, std::move(handler)).second)
      throw std::invalid_argument("route registered twice: " + pattern);
    return;
  }
  Route route;
  route.pattern = pattern;
  // "/" alone does not count as having a trailing slash; match() makes the same exception, and the
  // two must agree.
  route.trailing_slash = pattern.size() > 1 && pattern.back() == '/';
  std::string_view body(pattern);
  if (route.trailing_slash) body.remove_suffix(1);
  for (auto part : split_path(body)) {
    // "<>" is too short to be a parameter and stays a literal, while "<int:>" has no name and is
    // rejected below.
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      auto inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      if (colon == std::string_view::npos || colon + 1 == inner.size())
        throw std::invalid_argument("bad route parameter: " + pattern);
      auto type = inner.substr(0, colon);
      Segment::Kind kind;
      if (type == "int")
        kind = Segment::Kind::kInt;
      else if (type == "string")
        kind = Segment::Kind::kString;
      else
        throw std::invalid_argument("unknown route parameter type: " + pattern);
      route.segments.push_back({kind, std::string(inner.substr(colon + 1))});
    } else {
      route.segments.push_back({Segment::Kind::kLiteral, std::string(part)});
    }
  }
  route.handlers.emplace(method, std::move(handler));
  routes_.push_back(std::move(route));
}

bool Router::match_segments(const Route& route, const std::vector<std::string_view>& parts,
                            std::map<std::string, std::string>& params) {
  if (parts.size() != route.segments.size()) return false;
  // On a false return params may be partly filled, so callers must use it only after true.
  params.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& seg = route.segments[i];
    switch (seg.kind) {
      case Segment::Kind::kLiteral:
        if (parts[i] != seg.text) return false;
        break;
      case Segment::Kind::kInt:
        if (!is_decimal(parts[i])) return false;
        params[seg.text] = std::string(parts[i]);
        break;
      case Segment::Kind::kString:
        if (parts[i].empty()) return false;
        params[seg.text] = std::string(parts[i]);
        break;
    }
  }
  return true;
}

Router::Match Router::match(http::verb method, const std::string& path) const {
  Match result;
  std::string_view body(path);
  bool has_slash = body.size() > 1 && body.back() == '/';
  if (has_slash) body.remove_suffix(1);
  auto parts = split_path(body);
  // HEAD is served by the GET handler, so a handler registered for HEAD itself is not looked up.
  http::verb lookup = method == http::verb::head ? http::verb::get : method;
  std::map<std::string, std::string> params;

  // Among the routes whose path matches, the one that takes the method and
  // has the fewest parameters answers (so literal segments beat parameters
  // whatever the order of registration). A path that matches only routes of
  // other methods is refused with the methods it takes. A route whose
  // pattern ends in "/" answers its path without the slash with a redirect.
  const Route* best = nullptr;
  const Route* redirect = nullptr;
  std::size_t best_params = SIZE_MAX;
  std::set<http::verb> allowed;
  for (const auto& route : routes_) {
    // After this check a slash mismatch can only mean that the route has the slash and the request
    // lacks it.
    if (has_slash && !route.trailing_slash) continue;
    if (!match_segments(route, parts, params)) continue;
    if (route.trailing_slash != has_slash) {
      if (redirect == nullptr) redirect = &route;
      continue;
    }
    for (const auto& [verb, handler] : route.handlers) {
      allowed.insert(verb);
      if (verb == http::verb::get) allowed.insert(http::verb::head);
    }
    // The strict comparison leaves a tie with the route registered first. For "/a/b",
    // "/a/<string:x>" sets best_params to 1 and a later "/a/b" still wins with 0.
    if (route.handlers.count(lookup) && params.size() < best_params) {
      best = &route;
      best_params = params.size();
      result.params = params;
    }
  }
  if (best != nullptr) {
    result.kind = Match::Kind::kFound;
    // The pointer refers into routes_, so the Router must outlive the Match.
    result.handler = &best->handlers.at(lookup);
  } else if (!allowed.empty()) {
    // A refused method takes precedence over a redirect found in the same scan.
    result.kind = Match::Kind::kMethodNotAllowed;
    result.allowed.assign(allowed.begin(), allowed.end());
  } else if (redirect != nullptr) {
    result.kind = Match::Kind::kRedirect;
    result.location = path + "/";
  }
  return result;
}

}  // namespace velkor::web
