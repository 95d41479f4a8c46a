// Two nlohmann trees compared by value and kind all the way down: json's own
// == takes 1, 1u and 1.0 as equal, and 0.0 as -0.0.
#pragma once

#include <cstring>

#include <nlohmann/json.hpp>

namespace velkor::fuzz {

inline bool same_tree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !same_tree(*it, *jt)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a.is_discarded() || a == b;
}

}  // namespace velkor::fuzz
