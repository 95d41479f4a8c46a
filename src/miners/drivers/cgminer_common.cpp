#include "miners/drivers/cgminer_common.h"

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

std::string status_description(const json& envelope) {
  if (!envelope.is_object()) return {};
  auto it = envelope.find("STATUS");
  if (it == envelope.end()) return {};
  const json& status = it->is_array() && !it->empty() ? (*it)[0] : *it;
  return text_at(status, "Description").value_or("");
}

std::vector<PoolFigure> pool_figures(const json& pools_envelope) {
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
    f.active = active != pool.end() && active->is_boolean() && active->get<bool>();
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

std::optional<double> summary_hashrate(const json& summary) {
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

bool mentions(const json& value, std::string_view word) {
  if (value.is_string()) return holds(value.get_ref<const std::string&>(), word);
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (holds(name, word) || mentions(member, word)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const json& item : value)
      if (mentions(item, word)) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> normalize_mac(const std::string& text) {
  std::string out;
  int digits = 0;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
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
