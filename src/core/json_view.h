// Miner replies read where simdjson put them, without building a tree.
//
// A JsonDocument owns one text's reading; a JsonView is a value in it,
// passed by value and valid while its document lives. A view answers as the
// nlohmann tree parse_json_text builds from the same text would: the same
// kinds (a whole number without a sign is unsigned, with one signed, any
// other a fraction), members in the order of their names, a member given
// twice counting the last time, null for whatever is absent. The tree's
// own names are kept (is_object, find, contains, get<T>, items, dump) so
// that code written for the tree reads the view alike; only text() stands
// in for get_ref<const std::string&>().
//
// Building a tree costs each member an allocation, and freeing it as much
// again: for a miner's replies that was a third of a visit. A document is
// three allocations whatever the text holds, and lives only while a reading
// is built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace velkor {

class JsonView;
class JsonViewIterator;

// One member of an object: its name and its value.
using JsonMember = std::pair<std::string_view, JsonView>;

class JsonView {
 public:
  using iterator = JsonViewIterator;
  using const_iterator = iterator;

  JsonView() = default;  // null
  explicit JsonView(simdjson::dom::element element) : element_(element), present_(true) {}

  bool is_null() const;
  bool is_object() const { return kind() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return kind() == simdjson::dom::element_type::ARRAY; }
  bool is_string() const { return kind() == simdjson::dom::element_type::STRING; }
  bool is_boolean() const { return kind() == simdjson::dom::element_type::BOOL; }
  bool is_number() const { return is_number_integer() || is_number_float(); }
  bool is_number_integer() const;
  bool is_number_unsigned() const;
  bool is_number_float() const { return kind() == simdjson::dom::element_type::DOUBLE; }
  bool is_primitive() const { return !is_object() && !is_array(); }

  // Members of an object or elements of an array; 0 for null, 1 for any
  // other value.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The member named `key` (the last one when it is given twice); null when
  // this is no object or has none.
  JsonView operator[](std::string_view key) const;
  JsonView operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  JsonView operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  // The element at `index` of an array; null past its end or for any other
  // value.
  JsonView operator[](std::size_t index) const;
  JsonView operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
  JsonView front() const { return (*this)[std::size_t{0}]; }
  JsonView back() const;

  // The member named `key` as an iterator, end() when there is none.
  iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // An array's elements in order; nothing for any other value.
  iterator begin() const;
  iterator end() const;

  // An object's members in the order of their names, each name once with
  // its last value; nothing for any other value.
  std::vector<JsonMember> items() const;
  // The same in the text's order, a name given twice there twice: cheaper,
  // for whoever only looks at the names or finds one member among many.
  std::vector<JsonMember> members() const;

  // A string's text; empty for any other value.
  std::string_view text() const;

  // The value as the tree's get<T>() gives it: numbers converted between
  // their kinds as a static_cast would. A value of another kind throws the
  // tree's type_error, as the tree does.
  template <class T>
  T get() const;

  // A string equal to `text`.
  bool operator==(std::string_view text) const { return is_string() && this->text() == text; }
  bool operator==(const char* text) const { return *this == std::string_view(text); }

  // The tree parse_json_text builds, and its dump().
  nlohmann::json tree() const;
  std::string dump() const { return tree().dump(); }

 private:
  // The kind; NULL_VALUE for a null view.
  simdjson::dom::element_type kind() const;
  [[noreturn]] void wrong_kind(const char* wanted) const;
  double number_value() const;
  std::int64_t integer_value() const;
  std::uint64_t unsigned_value() const;

  simdjson::dom::element element_{};
  bool present_ = false;
};

// Steps through an array's elements; also what JsonView::find() gives,
// at the member found or at end().
class JsonViewIterator {
 public:
  using value_type = JsonView;
  using difference_type = std::ptrdiff_t;
  using reference = const JsonView&;
  using pointer = const JsonView*;
  using iterator_category = std::forward_iterator_tag;

  JsonViewIterator() = default;
  const JsonView& operator*() const { return current_; }
  const JsonView* operator->() const { return &current_; }
  JsonViewIterator& operator++();
  JsonViewIterator operator++(int) {
    JsonViewIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const JsonViewIterator& other) const { return at_ == other.at_; }

 private:
  friend class JsonView;
  JsonViewIterator(simdjson::dom::array::iterator at, simdjson::dom::array::iterator end);
  explicit JsonViewIterator(JsonView found) : current_(found), at_(1) {}

  JsonView current_{};
  // 0 at the end; otherwise the element's place in the array (1 for a
  // member find() gave). The array's own iterators stay beside it.
  std::size_t at_ = 0;
  simdjson::dom::array::iterator next_{}, end_{};
};

inline JsonView::iterator JsonView::end() const {
  return iterator();
}
inline bool JsonView::contains(std::string_view key) const {
  return find(key) != end();
}

template <>
inline std::string JsonView::get<std::string>() const {
  if (!is_string()) wrong_kind("string");
  return std::string(text());
}
template <>
inline bool JsonView::get<bool>() const {
  if (!is_boolean()) wrong_kind("boolean");
  return element_.get_bool().value_unsafe();
}
template <>
inline double JsonView::get<double>() const {
  return number_value();
}
template <>
inline std::int64_t JsonView::get<std::int64_t>() const {
  return integer_value();
}
template <>
inline std::uint64_t JsonView::get<std::uint64_t>() const {
  return unsigned_value();
}
template <>
inline int JsonView::get<int>() const {
  return static_cast<int>(integer_value());
}

// The text of a string value, the tree's or a view's; empty for any other.
inline std::string_view text_of(const nlohmann::json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}
inline std::string_view text_of(const JsonView& value) {
  return value.text();
}

// One text's reading, which its views point into; null when empty.
class JsonDocument {
 public:
  JsonDocument() = default;
  // A tree already built (a reply nlohmann had to read, a test's reply),
  // read as its dump: the views answer as the tree does (bytes that are no
  // UTF-8 in its texts read as U+FFFD). None where the tree nests past
  // kDeepestReply levels.
  static std::optional<JsonDocument> of_tree(const nlohmann::json& tree);
  // The same, null where of_tree gives none (for tests and trees built in
  // code).
  JsonDocument(const nlohmann::json& tree);  // NOLINT: implicit on purpose

  // The reading of `text`; none where nlohmann refuses it, or where it nests
  // past kDeepestReply levels (json_text.h). Where parse_json_text leaves a
  // text to nlohmann, nlohmann reads it and its dump is read: a "-0" then
  // reads as an unsigned 0.
  static std::optional<JsonDocument> of_text(std::string_view text);

  JsonView root() const {
    return document_ ? JsonView(document_->root()) : JsonView();
  }

 private:
  // simdjson's values point at their document, which must not move.
  std::unique_ptr<simdjson::dom::document> document_;
};

}  // namespace velkor
