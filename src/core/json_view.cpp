#include "core/json_view.h"

#include <algorithm>

#include "core/json_reading.h"
#include "core/json_text.h"

namespace velkor {

using kind = simdjson::dom::element_type;

namespace {
// The thread's parser keeps the room of the largest text it was given.
constexpr std::size_t kThreadParserText = 64 * 1024;
}  // namespace

JsonViewIterator::JsonViewIterator(simdjson::dom::array::iterator at,
                                   simdjson::dom::array::iterator end)
    : next_(at), end_(end) {
  if (next_ != end_) {
    current_ = JsonView(*next_);
    ++next_;
    at_ = 1;
  }
}

JsonViewIterator& JsonViewIterator::operator++() {
  if (at_ == 0) return *this;
  if (next_ == end_) {
    *this = JsonViewIterator();
    return *this;
  }
  current_ = JsonView(*next_);
  ++next_;
  ++at_;
  return *this;
}

kind JsonView::kind() const {
  return present_ ? element_.type() : kind::NULL_VALUE;
}

bool JsonView::is_null() const {
  return kind() == kind::NULL_VALUE;
}

bool JsonView::is_number_integer() const {
  const auto k = kind();
  return k == kind::INT64 || k == kind::UINT64;
}

bool JsonView::is_number_unsigned() const {
  switch (kind()) {
    case kind::UINT64:
      return true;
    case kind::INT64:
      return element_.get_int64().value_unsafe() >= 0;
    default:
      return false;
  }
}

std::size_t JsonView::size() const {
  switch (kind()) {
    case kind::NULL_VALUE:
      return 0;
    case kind::ARRAY:
      return element_.get_array().value_unsafe().size();
    case kind::OBJECT:
      return items().size();
    default:
      return 1;
  }
}

JsonView JsonView::operator[](std::string_view key) const {
  auto found = find(key);
  return found == end() ? JsonView() : *found;
}

JsonView JsonView::operator[](std::size_t index) const {
  if (!is_array()) return JsonView();
  simdjson::dom::element element;
  if (element_.get_array().value_unsafe().at(index).get(element)) return JsonView();
  return JsonView(element);
}

JsonView JsonView::back() const {
  const std::size_t n = is_array() ? size() : 0;
  return n == 0 ? JsonView() : (*this)[n - 1];
}

JsonView::iterator JsonView::find(std::string_view key) const {
  if (!is_object()) return end();
  if (auto member = last_member(element_, key)) return iterator(JsonView(*member));
  return end();
}

JsonView::iterator JsonView::begin() const {
  if (!is_array()) return end();
  const simdjson::dom::array array = element_.get_array().value_unsafe();
  return iterator(array.begin(), array.end());
}

std::vector<JsonMember> JsonView::members() const {
  std::vector<JsonMember> members;
  if (!is_object()) return members;
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  members.reserve(object.size());
  for (auto member : object) members.emplace_back(member.key, JsonView(member.value));
  return members;
}

std::vector<JsonMember> JsonView::items() const {
  std::vector<JsonMember> members = this->members();
  // The tree's order: by name, a name given twice keeping its last value.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  auto last = members.begin();
  for (auto at = members.begin(); at != members.end(); ++at) {
    if (std::next(at) != members.end() && std::next(at)->first == at->first) continue;
    *last++ = *at;
  }
  members.erase(last, members.end());
  return members;
}

std::string_view JsonView::text() const {
  return is_string() ? element_.get_string().value_unsafe() : std::string_view();
}

void JsonView::wrong_kind(const char* wanted) const {
  throw nlohmann::json::type_error::create(
      302, std::string("type must be ") + wanted + ", but is " + tree().type_name(), nullptr);
}

double JsonView::number_value() const {
  switch (kind()) {
    case kind::INT64:
      return static_cast<double>(element_.get_int64().value_unsafe());
    case kind::UINT64:
      return static_cast<double>(element_.get_uint64().value_unsafe());
    case kind::DOUBLE:
      return element_.get_double().value_unsafe();
    default:
      wrong_kind("number");
  }
}

std::int64_t JsonView::integer_value() const {
  switch (kind()) {
    case kind::INT64:
      return element_.get_int64().value_unsafe();
    case kind::UINT64:
      return static_cast<std::int64_t>(element_.get_uint64().value_unsafe());
    case kind::DOUBLE:
      return static_cast<std::int64_t>(element_.get_double().value_unsafe());
    default:
      wrong_kind("number");
  }
}

std::uint64_t JsonView::unsigned_value() const {
  switch (kind()) {
    case kind::INT64:
      return static_cast<std::uint64_t>(element_.get_int64().value_unsafe());
    case kind::UINT64:
      return element_.get_uint64().value_unsafe();
    case kind::DOUBLE:
      return static_cast<std::uint64_t>(element_.get_double().value_unsafe());
    default:
      wrong_kind("number");
  }
}

nlohmann::json JsonView::tree() const {
  return present_ ? tree_of(element_) : nlohmann::json();
}

namespace {

// `text` read into a document of its own; false where simdjson refuses it
// (nesting past kDeepestReply included).
bool read_into(simdjson::dom::document& document, std::string_view text) {
  static_assert(kDeepestReply + 1 == simdjson::DEFAULT_MAX_DEPTH);
  if (text.empty()) return false;
  simdjson::dom::element root;
  if (text.size() <= kThreadParserText)
    return !thread_json_parser().parse_into_document(document, text.data(), text.size()).get(root);
  // A large text gets a parser of its own, which goes with it.
  simdjson::dom::parser parser;
  return !parser.parse_into_document(document, text.data(), text.size()).get(root);
}

}  // namespace

JsonDocument::JsonDocument(const nlohmann::json& tree) {
  if (auto read = of_tree(tree)) *this = std::move(*read);
}

std::optional<JsonDocument> JsonDocument::of_tree(const nlohmann::json& tree) {
  JsonDocument read;
  // A null reads as null without a document (a page a firmware lacks).
  if (tree.is_null() || tree.is_discarded()) return read;
  auto document = std::make_unique<simdjson::dom::document>();
  // The dump of a tree is JSON simdjson reads: no "-0", no number past 64
  // bits (those are fractions in a tree). Bytes that are no UTF-8, which
  // only a tree built in code can hold, are replaced rather than thrown on.
  // The dump recurses once per level: a tree comes from a text checked for
  // its depth, or from code.
  if (!read_into(*document, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
    return std::nullopt;
  read.document_ = std::move(document);
  return read;
}

std::optional<JsonDocument> JsonDocument::of_text(std::string_view text) {
  // Nothing is no JSON; nlohmann would make a whole error of it to say so.
  if (text.empty()) return std::nullopt;
  if (simdjson_may_read(text)) {
    auto document = std::make_unique<simdjson::dom::document>();
    if (read_into(*document, text)) {
      JsonDocument read;
      read.document_ = std::move(document);
      return read;
    }
  }
  if (nests_past(text, kDeepestReply)) return std::nullopt;
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  return of_tree(tree);
}

}  // namespace velkor
