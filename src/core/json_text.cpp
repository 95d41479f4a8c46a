#include "core/json_text.h"

#include <cstdint>
#include <string>

#include "core/json_reading.h"

namespace velkor {

namespace {

using json = nlohmann::json;

// Larger texts go to nlohmann: a thread's simdjson parser keeps the room of
// the largest text it was given, several times the text's size.
constexpr std::size_t kLargestText = 64 * 1024;

// Builds `out` from `e`; false where nlohmann might read the text otherwise.
bool build(simdjson::dom::element e, json& out) {
  using kind = simdjson::dom::element_type;
  switch (e.type()) {
    case kind::ARRAY: {
      out = json::array();
      auto& items = out.get_ref<json::array_t&>();
      // Kept in a variable: value_unsafe() of a temporary result refers into
      // that temporary, which a range-for would outlive.
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (simdjson::dom::element child : array) {
        items.emplace_back();
        if (!build(child, items.back())) return false;
      }
      return true;
    }
    case kind::OBJECT: {
      out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto member : object) {
        json value;
        if (!build(member.value, value)) return false;
        members.insert_or_assign(std::string(member.key), std::move(value));
      }
      return true;
    }
    case kind::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0)
        out = static_cast<std::uint64_t>(v);
      else
        out = v;
      return true;
    }
    case kind::UINT64:
      out = e.get_uint64().value_unsafe();
      return true;
    case kind::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    case kind::STRING:
      out = std::string(e.get_string().value_unsafe());
      return true;
    case kind::BOOL:
      out = e.get_bool().value_unsafe();
      return true;
    case kind::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

// Whether the text may hold the whole number -0: nlohmann reads it as a
// signed 0, simdjson as an unsigned one or as the fraction -0.0, and the
// value does not tell which the text held ("-0.0" and "-0e1" are fractions
// to both). A minus, a zero and no digit, point or exponent after them,
// wherever they stand, strings included.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos;
       at = text.find("-0", at + 2)) {
    const std::size_t next = at + 2;
    if (next == text.size()) return true;
    const char c = text[next];
    if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E') return true;
  }
  return false;
}

}  // namespace

bool simdjson_may_read(std::string_view text) {
  // An empty view may have no data at all, which simdjson must not be given.
  return !text.empty() && text.size() <= kLargestText && !may_hold_negative_zero(text);
}

simdjson::dom::parser& thread_json_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

std::optional<simdjson::dom::element> json_text_reading(std::string_view text) {
  if (!simdjson_may_read(text)) return std::nullopt;
  simdjson::dom::element root;
  if (thread_json_parser().parse(text.data(), text.size()).get(root)) return std::nullopt;
  return root;
}

nlohmann::json tree_of(simdjson::dom::element element) {
  json tree;
  if (!build(element, tree)) tree = json(json::value_t::discarded);
  return tree;
}

std::optional<simdjson::dom::element> last_member(simdjson::dom::element object,
                                                  std::string_view key) {
  simdjson::dom::object members;
  if (object.get_object().get(members)) return std::nullopt;
  std::optional<simdjson::dom::element> found;
  for (auto member : members)
    if (member.key == key) found = member.value;
  return found;
}

bool nests_past(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

json parse_json_text(std::string_view text) {
  if (auto root = json_text_reading(text)) {
    json tree;
    if (build(*root, tree)) return tree;
  }
  return json::parse(text, nullptr, false);
}

}  // namespace velkor
