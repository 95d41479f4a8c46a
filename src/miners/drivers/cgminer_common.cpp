#include "miners/drivers/cgminer_common.h"

#include <algorithm>
#include <cctype>

namespace velkor::miners {

using nlohmann::json;

namespace {
const json kNull;
const json kEmptyList = json::array();
}  // namespace

const json& section_list(const json& envelope, const char* section) {
  if (!envelope.is_object()) return kEmptyList;
  auto it = envelope.find(section);
  return it != envelope.end() && it->is_array() ? *it : kEmptyList;
}

const json& section_first(const json& envelope, const char* section) {
  const json& list = section_list(envelope, section);
  return list.empty() ? kNull : list[0];
}

JsonView section_list(JsonView envelope, const char* section) {
  const JsonView list = envelope[section];
  return list.is_array() ? list : JsonView();
}

JsonView section_first(JsonView envelope, const char* section) {
  return section_list(envelope, section).front();
}

template <class Json>
std::string status_description(const Json& envelope) {
  if (!envelope.is_object()) return {};
  auto it = envelope.find("STATUS");
  if (it == envelope.end()) return {};
  const Json& status = it->is_array() && !it->empty() ? (*it)[0] : *it;
  return text_at(status, "Description").value_or("");
}

template <class Json>
std::vector<PoolFigure> pool_figures(const Json& pools_envelope) {
  std::vector<PoolFigure> out;
  for (const auto& pool : section_list(pools_envelope, "POOLS")) {
    if (!pool.is_object()) continue;
    PoolFigure f;
    f.url = text_at(pool, "URL").value_or("");
    f.accepted = integer_at(pool, "Accepted").value_or(0);
    f.rejected = integer_at(pool, "Rejected").value_or(0);
    f.get_failures = integer_at(pool, "Get Failures").value_or(0);
    f.remote_failures = integer_at(pool, "Remote Failures").value_or(0);
    auto active = pool.find("Stratum Active");
    f.active = active != pool.end() && active->is_boolean() && active->template get<bool>();
    f.alive = text_at(pool, "Status").value_or("") == "Alive";
    f.index = integer_at(pool, "POOL").value_or(static_cast<std::int64_t>(out.size()));
    f.user = text_at(pool, "User");
    f.password = text_at(pool, "Password");
    f.pool_rejected_percent = number_at(pool, "Pool Rejected%");
    f.pool_stale_percent = number_at(pool, "Pool Stale%");
    out.push_back(std::move(f));
  }
  return out;
}

template <class Json>
std::optional<double> summary_hashrate(const Json& summary) {
  if (auto v = number_at(summary, "MHS 5s")) return *v * 1e6;
  if (auto v = number_at(summary, "MHS av")) return *v * 1e6;
  if (auto v = number_at(summary, "GHS 5s")) return *v * 1e9;
  if (auto v = number_at(summary, "GHS av")) return *v * 1e9;
  return std::nullopt;
}

namespace {

// Whether `text` holds the lower-case ASCII `word`, its letters in either
// case.
bool holds(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (word.size() > text.size()) return false;
  auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = word[0];
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (lowered(text[at]) != first) continue;
    std::size_t i = 1;
    while (i < word.size() && lowered(text[at + i]) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

}  // namespace

template <class Json>
bool mentions(const Json& value, std::string_view word) {
  if (value.is_string()) return holds(text_of(value), word);
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (holds(name, word) || mentions(member, word)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const Json& item : value)
      if (mentions(item, word)) return true;
  }
  return false;
}

// A view needs no sorting for this: a member counts unless a later one has
// its name (the tree keeps the last), and a name that holds the word holds
// it whichever member carries it.
template <>
bool mentions<JsonView>(const JsonView& value, std::string_view word) {
  if (value.is_string()) return holds(value.text(), word);
  if (value.is_object()) {
    const std::vector<JsonMember> members = value.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (holds(members[i].first, word)) return true;
      if (!mentions(members[i].second, word)) continue;
      const bool shadowed = std::any_of(members.begin() + i + 1, members.end(),
                                        [&](const JsonMember& later) {
                                          return later.first == members[i].first;
                                        });
      if (!shadowed) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const JsonView& item : value)
      if (mentions(item, word)) return true;
  }
  return false;
}

#define VELKOR_CGMINER_HELPERS(Json)                                       \
  template std::string status_description<Json>(const Json&);              \
  template std::vector<PoolFigure> pool_figures<Json>(const Json&);        \
  template std::optional<double> summary_hashrate<Json>(const Json&);
VELKOR_CGMINER_HELPERS(json)
VELKOR_CGMINER_HELPERS(JsonView)
template bool mentions<json>(const json&, std::string_view);
#undef VELKOR_CGMINER_HELPERS

JsonDocument reply_document(const std::string& text) {
  return JsonDocument::of_text(text).value_or(JsonDocument());
}

std::map<std::string, JsonView> TreeDocuments::operator()(
    const std::map<std::string, json>& trees) {
  std::map<std::string, JsonView> views;
  for (const auto& [name, tree] : trees) views.emplace(name, (*this)(tree));
  return views;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces are removed, tabs and line breaks stay: "  a b " has its ends at 2 and 4 and gives
// "a b".
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

// Counts hex digits and ignores how they were grouped, so "AABB.CCDD.EEFF" gives
// "aa:bb:cc:dd:ee:ff". Any other character, a count other than 12 or the all-zero address gives
// null.
std::optional<std::string> normalize_mac(const std::string& text) {
  std::string out;
  int digits = 0;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      // A colon goes in before the third, fifth and later odd digits, so none ends up at the front
      // or the end.
      if (digits > 0 && digits % 2 == 0) out.push_back(':');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      ++digits;
    } else if (c != ':' && c != '-' && c != '.' && c != ' ') {
      return std::nullopt;
    }
  }
  if (digits != 12 || out == "00:00:00:00:00:00") return std::nullopt;
  return out;
}

}  // namespace velkor::miners
