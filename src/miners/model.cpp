/*
 * Converts a MinerDataModel to JSON and back, in each direction by two roads that must agree:
 * through an nlohmann tree, or straight between the text and the fields. One list of names and
 * members per record type drives both roads, so the same names and members serve writing and
 * reading. Serializing takes the direct writer; deserializing tries the direct reader first and
 * falls back to the tree, which alone words the errors for a broken record. The state kept between
 * calls is the name orders, computed once per record type, and one simdjson parser per thread.
 */
#include "miners/model.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace velkor::miners {
namespace {

using nlohmann::json;

// The one link between a status and its text, searched in both directions. A new status needs a
// row here: without one it would be written as an empty text, which both readers refuse to take as
// a status.
constexpr std::array<std::pair<MinerStatus, const char*>, 7> kStatusValues{{
    {MinerStatus::PROCESSING, "processing"},
    {MinerStatus::STABLE, "stable"},
    {MinerStatus::SLEEP, "sleep"},
    {MinerStatus::ERROR, "error"},
    {MinerStatus::WARNING, "warning"},
    {MinerStatus::OFFLINE, "offline"},
    {MinerStatus::TUNING, "tuning"},
}};

// Each record lists its fields once; writing and reading walk the same list.
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, DeviceInfo> {
  // The name is the JSON key, and the position of the call is the member's index: make is 0, algo
  // is 3. TextWriter and FastReader count these calls, so each visit must make the same calls in
  // the same order, with no conditions among them. R may be const, for writing, or not, for
  // reading.
  f("make", r.make);
  f("model", r.model);
  f("firmware", r.firmware);
  f("algo", r.algo);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, FanData> {
  f("speed", r.speed);
  f("max_speed", r.max_speed);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, HashboardData> {
  f("slot", r.slot);
  f("hashrate", r.hashrate);
  f("temp", r.temp);
  f("chip_temp", r.chip_temp);
  f("chips", r.chips);
  f("expected_chips", r.expected_chips);
  f("serial_number", r.serial_number);
  f("missing", r.missing);
  f("tuned", r.tuned);
  f("active", r.active);
  f("voltage", r.voltage);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, PoolData> {
  f("url", r.url);
  f("accepted", r.accepted);
  f("rejected", r.rejected);
  f("get_failures", r.get_failures);
  f("remote_failures", r.remote_failures);
  f("active", r.active);
  f("alive", r.alive);
  f("index", r.index);
  f("user", r.user);
  f("password", r.password);
  f("pool_rejected_percent", r.pool_rejected_percent);
  f("pool_stale_percent", r.pool_stale_percent);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, ConfigData> {
  f("fan_mode", r.fan_mode);
  f("fan_minimum_fans", r.fan_minimum_fans);
  f("fan_minimum_speed", r.fan_minimum_speed);
  f("temperature_target", r.temperature_target);
  f("temperature_hot", r.temperature_hot);
  f("temperature_danger", r.temperature_danger);
  f("mining_mode", r.mining_mode);
  f("pools", r.pools);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, ErrorData> {
  f("error_message", r.error_message);
  f("error_code", r.error_code);
  f("error_severity", r.error_severity);
}
template <class R, class F>
void fields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, MinerDataModel> {
  // ip, device_info and mac must be present in what is read; any other member may be absent and
  // then keeps its default. Both from_json and FastReader::read spell out these three names, so
  // renaming one here means changing it there too.
  f("ip", r.ip);
  f("device_info", r.device_info);
  f("mac", r.mac);
  f("status", r.status);
  f("api_ver", r.api_ver);
  f("fw_ver", r.fw_ver);
  f("hostname", r.hostname);
  f("expected_hashrate", r.expected_hashrate);
  f("expected_hashboards", r.expected_hashboards);
  f("expected_chips", r.expected_chips);
  f("expected_fans", r.expected_fans);
  f("env_temp", r.env_temp);
  f("wattage", r.wattage);
  f("voltage", r.voltage);
  f("fan_psu", r.fan_psu);
  f("fault_light", r.fault_light);
  f("errors", r.errors);
  f("is_mining", r.is_mining);
  f("is_sleep", r.is_sleep);
  f("uptime", r.uptime);
  f("hashrate", r.hashrate);
  f("wattage_limit", r.wattage_limit);
  f("total_chips", r.total_chips);
  f("nominal", r.nominal);
  f("percent_expected_chips", r.percent_expected_chips);
  f("percent_expected_hashrate", r.percent_expected_hashrate);
  f("percent_expected_wattage", r.percent_expected_wattage);
  f("temperature_avg", r.temperature_avg);
  f("efficiency", r.efficiency);
  f("datetime", r.datetime);
  f("timestamp", r.timestamp);
  f("fans", r.fans);
  f("hashboards", r.hashboards);
  f("pools", r.pools);
  f("config", r.config);
}

// Names the types that have a fields() list; the converters of both roads test it first and
// recurse into the record. A new record type has to be added here as well as given its list.
template <class T>
constexpr bool is_record = std::is_same_v<T, DeviceInfo> || std::is_same_v<T, FanData> ||
                           std::is_same_v<T, HashboardData> || std::is_same_v<T, PoolData> ||
                           std::is_same_v<T, ConfigData> || std::is_same_v<T, ErrorData> ||
                           std::is_same_v<T, MinerDataModel>;

// Declared ahead because write_record and write call each other. For a member of a standard type
// such as std::string, argument-dependent lookup would not search this namespace and so would miss
// a later definition.
template <class T>
json write(const T& v);

template <class T>
json write_record(const T& r) {
  json out = json::object();
  // An empty optional is stored as null, not left out, so each listed name appears in the object.
  fields(r, [&](const char* name, const auto& member) { out[name] = write(member); });
  return out;
}

template <class T>
json write(const T& v) {
  // The order of the branches matters. The optional status comes before other optionals because it
  // is written as a tagged object, and texts and json values are kept out of the list branch
  // because they too have begin() and size(): a text would become an array of characters.
  if constexpr (is_record<T>) {
    return write_record(v);
  } else if constexpr (std::is_same_v<T, std::optional<MinerStatus>>) {
    if (!v) return nullptr;
    // STABLE becomes {"__enum__":"MinerStatus","value":"stable"}. On reading only "value" is
    // looked at; the tag is not checked.
    return json{{"__enum__", "MinerStatus"}, {"value", status_value(*v)}};
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    return v ? write(*v) : json(nullptr);
  } else if constexpr (requires {
                         v.begin();
                         v.size();
                       } &&
                       !std::is_same_v<T, std::string> && !std::is_same_v<T, json>) {
    json arr = json::array();
    for (const auto& item : v) arr.push_back(write(item));
    return arr;
  } else {
    return json(v);
  }
}

// `where` is the path to the bad value, built on the way down: read_record adds a dot and the
// name, the list branch an index from zero. A wrong second entry of fans is reported under
// record.fans[1].
[[noreturn]] void wrong(const std::string& where, const std::string& what) {
  throw std::invalid_argument("miner record: " + where + ": " + what);
}

template <class T>
void read(const json& j, const std::string& where, T& out);

template <class T>
void read_record(const json& j, const std::string& where, T& r) {
  if (!j.is_object()) wrong(where, "expected an object");
  // The walk goes over the fields, not over the object, so members with unknown names are passed
  // over silently. Null is not the same as absent: it empties an optional, but is refused for a
  // plain text or number.
  fields(r, [&](const char* name, auto& member) {
    auto it = j.find(name);
    if (it == j.end()) return;  // absent: the default stays
    read(*it, where + "." + name, member);
  });
}

template <class T>
void read(const json& j, const std::string& where, T& out) {
  if constexpr (is_record<T>) {
    read_record(j, where, out);
  } else if constexpr (std::is_same_v<T, std::optional<MinerStatus>>) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    // contains() has to come before j["value"]: on a const json, operator[] with a key that is not
    // there is undefined behaviour, not an exception.
    if (!j.is_object() || !j.contains("value") || !j["value"].is_string())
      wrong(where, "expected {\"__enum__\": \"MinerStatus\", \"value\": ...}");
    out = status_from_value(j["value"].get<std::string>());
  } else if constexpr (std::is_same_v<T, json>) {
    out = j;
  } else if constexpr (requires {
                         out.has_value();
                         out.emplace();
                       }) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    // The optional gets a fresh default value first, then the value is read into it in place. If
    // that throws, the half-filled record is never seen, since from_json holds it as a local.
    read(j, where, out.emplace());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) wrong(where, "expected a text");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integers because bool is an integral type too. Only true and false pass; 1
    // does not count as true.
    if (!j.is_boolean()) wrong(where, "expected a truth value");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_signed_v<T>);
    if (!j.is_number()) wrong(where, "expected a number");
    // A number beyond the integer's range has no value to take (converting
    // such a fraction is undefined): the record is broken, not clamped.
    constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
    // The lowest value of a signed type is a power of two, exact as a double, and its negation is
    // the first value too large. For 64 bits the maximum itself would round up to 2^63, so the
    // test is "less than -kLow", not "at most the maximum". The negated form also refuses NaN. A
    // fraction in range is cut towards zero: 2.9 gives 2.
    if (j.is_number_float() && !(j.get<double>() >= kLow && j.get<double>() < -kLow))
      wrong(where, "number out of range");
    // The parser holds whole numbers from zero up as unsigned, so 9223372036854775808 arrives
    // intact and would turn negative in a 64-bit member if converted unchecked.
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      wrong(where, "number out of range");
    out = j.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) wrong(where, "expected a number");
    out = j.get<T>();
  } else {
    if (!j.is_array()) wrong(where, "expected an array");
    // A list that is present replaces the default entirely, even when it is empty.
    out.clear();
    for (std::size_t i = 0; i < j.size(); ++i)
      read(j[i], where + "[" + std::to_string(i) + "]", out.emplace_back());
  }
}

// The record's text written straight from its fields: byte for byte what
// to_json(record).dump() gives (members in the byte order of their names,
// as the tree's sorted objects have them; numbers as dump writes them),
// without building the tree, which costs several times more than the text.
class TextWriter {
 public:
  // Appends to the caller's string, which must outlive the writer; what the string already holds
  // stays in front.
  explicit TextWriter(std::string& out) : out_(out) {}

  template <class T>
  void record(const T& r) {
    out_ += '{';
    bool first = true;
    // fields() visits in declaration order; each pass writes the one member
    // whose turn it is in the sorted order (a few dozen cheap calls).
    for (std::size_t want : sorted_order<T>()) {
      // The count starts again on each pass, and only the call whose index is wanted writes. For
      // the 4 members of DeviceInfo that makes 16 calls and 4 members written.
      std::size_t i = 0;
      fields(r, [&](const char* name, const auto& member) {
        if (i++ != want) return;
        if (!first) out_ += ',';
        first = false;
        text(name);
        out_ += ':';
        value(member);
      });
    }
    out_ += '}';
  }

 private:
  template <class T>
  static const std::vector<std::size_t>& sorted_order() {
    // Entry k is the declaration index of the k-th name in byte order. For DeviceInfo it is {3, 2,
    // 0, 1}: algo, firmware, make, model. It is built on first use for each T, and the language
    // makes that initialization safe between threads.
    static const std::vector<std::size_t> order = [] {
      std::vector<std::string_view> names;
      T probe{};
      fields(probe, [&](const char* name, const auto&) { names.push_back(name); });
      std::vector<std::size_t> index(names.size());
      std::iota(index.begin(), index.end(), std::size_t{0});
      std::stable_sort(index.begin(), index.end(),
                       [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
      return index;
    }();
    return order;
  }

  template <class T>
  void value(const T& v) {
    if constexpr (is_record<T>) {
      record(v);
    } else if constexpr (std::is_same_v<T, std::optional<MinerStatus>>) {
      if (!v) {
        out_ += "null";
      } else {
        // The two keys are fixed in their sorted order: '_' (0x5F) comes before 'v' (0x76), as in
        // the tree.
        out_ += R"({"__enum__":"MinerStatus","value":)";
        text(status_value(*v));
        out_ += '}';
      }
    } else if constexpr (std::is_same_v<T, json>) {
      // Must stay ahead of the last branch, which treats whatever is left as a list and would lose
      // the difference between an object, an array and a single value.
      out_ += v.dump();
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {
      if (v)
        value(*v);
      else
        out_ += "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot
      // run out of room and its error code is not looked at.
      char buffer[24];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
      out_.append(buffer, end);
    } else if constexpr (std::is_floating_point_v<T>) {
      // JSON has no infinity or NaN; dump writes null for them, so this does too.
      if (!std::isfinite(v)) {
        out_ += "null";
      } else {
        std::array<char, 64> buffer;  // the size dump uses
        // This is the library's own routine behind dump, and it keeps a whole value recognizable
        // as a fraction: 5.0 is written "5.0", where std::to_chars would give "5". It sits in the
        // library's detail namespace, so an upgrade of the library can change it.
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                               static_cast<double>(v));
        out_.append(buffer.data(), end);
      }
    } else {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        value(item);
      }
      out_ += ']';
    }
  }

  // Plain ASCII is escaped here as dump escapes it, runs of ordinary
  // characters copied at once; a text with other bytes goes through dump
  // itself, which also refuses broken UTF-8 as before.
  void text(std::string_view s) {
    // Remembered so that a byte of 0x80 or above, found late in the text, can undo all that was
    // written for it, the opening quote included; dump then adds its own quotes.
    const std::size_t start = out_.size();
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
      if (c >= 0x80) {
        out_.resize(start);
        out_ += json(std::string(s)).dump();
        return;
      }
      // `run` marks the first character not yet copied. For a"b the quote at 1 copies "a", moves
      // run to 2 and adds the escape; "b" is copied after the loop.
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, sizeof escaped);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  std::string& out_;
};

// The record read from its text without the tree: simdjson's document,
// walked member by member into the fields. It answers none wherever the
// tree's road might answer otherwise (any kind or range it would refuse, an
// unknown status, numbers beyond 64 bits, nesting past simdjson's depth):
// the caller then takes that road, which gives the record or the error as
// before. Where it answers, the record is the one the tree's road gives; a
// member given twice counts once, the last time, as in the tree.
class FastReader {
 public:
  using element = simdjson::dom::element;
  using kind = simdjson::dom::element_type;

  static std::optional<MinerDataModel> read(std::string_view text) {
    // No text is no record (the tree's road says so); an empty view may also
    // have no data at all, which the parser must not be given.
    if (text.empty()) return std::nullopt;
    // Kept per thread so its buffers are reused from one record to the next. Elements and text
    // views point into the parser and last only until its next parse, so whatever the record keeps
    // has to be copied out before returning.
    thread_local simdjson::dom::parser parser;
    element root;
    if (parser.parse(text.data(), text.size()).get(root)) return std::nullopt;
    MinerDataModel record;
    bool required[3] = {false, false, false};
    // The callback hears only the names of top-level members, because nested records are read with
    // an empty one; an "ip" inside another object does not count as the record's own.
    if (!record_members(root, record, [&](std::string_view name) {
          if (name == "ip") required[0] = true;
          if (name == "device_info") required[1] = true;
          if (name == "mac") required[2] = true;
        }))
      return std::nullopt;
    if (!required[0] || !required[1] || !required[2]) return std::nullopt;
    return record;
  }

 private:
  // simdjson reads "-0" as the fraction -0.0, the tree as the whole number
  // 0; which one the text held is not told apart, so the tree decides.
  static bool negative_zero(double d) { return d == 0 && std::signbit(d); }

  // The fields of T by name, in the order of their names. The texts we write
  // hold their members in that order too, so the member after the one last
  // found is tried first (`next`), before a search.
  template <class T>
  static std::ptrdiff_t field_index(std::string_view name, std::size_t& next) {
    // Pairs of name and declaration index, sorted by name. For DeviceInfo: (algo, 3), (firmware,
    // 2), (make, 0), (model, 1).
    static const std::vector<std::pair<std::string_view, std::size_t>> by_name = [] {
      std::vector<std::pair<std::string_view, std::size_t>> out;
      T probe{};
      fields(probe, [&](const char* n, const auto&) { out.emplace_back(n, out.size()); });
      std::sort(out.begin(), out.end());
      return out;
    }();
    // The search uses index 0, the smallest possible, so the lower bound lands on the entry with
    // that name if there is one.
    auto it = next < by_name.size() && by_name[next].first == name
                  ? by_name.begin() + static_cast<std::ptrdiff_t>(next)
                  : std::lower_bound(by_name.begin(), by_name.end(),
                                     std::pair<std::string_view, std::size_t>(name, 0));
    if (it == by_name.end() || it->first != name) return -1;
    // Moves to the sorted position after the match. An unknown name returns before this and leaves
    // `next` alone, so the following known member is still found without a search.
    next = static_cast<std::size_t>(it - by_name.begin()) + 1;
    return static_cast<std::ptrdiff_t>(it->second);
  }

  template <class T, class Seen>
  static bool record_members(element e, T& r, Seen&& seen) {
    simdjson::dom::object object;
    if (e.get(object)) return false;
    std::size_t next = 0;
    for (auto [key, value] : object) {
      const std::ptrdiff_t want = field_index<T>(key, next);
      if (want < 0) continue;
      seen(key);
      std::ptrdiff_t i = 0;
      bool ok = true;
      fields(r, [&](const char*, auto& member) {
        if (i++ != want) return;
        using M = std::remove_cvref_t<decltype(member)>;
        // Without the reset, {"make":"a"} followed by a second device_info {"model":"b"} would
        // keep make from the first, while the tree knows only the second. The other kinds need no
        // reset, since take() overwrites them whole.
        if constexpr (is_record<M>) member = M{};  // a repeated member replaces the first
        ok = take(value, member);
      });
      // One refused member gives up the whole record, even if a later repeat of it would have been
      // good; the tree's road then decides.
      if (!ok) return false;
    }
    return true;
  }

  template <class T>
  static bool take(element e, T& out) {
    const kind k = e.type();
    if constexpr (is_record<T>) {
      return record_members(e, out, [](std::string_view) {});
    } else if constexpr (std::is_same_v<T, std::optional<MinerStatus>>) {
      if (k == kind::NULL_VALUE) {
        out.reset();
        return true;
      }
      simdjson::dom::object object;
      if (e.get(object)) return false;
      std::optional<std::string_view> value;
      // The loop runs to the end so that the last "value" wins, as in the tree. A "value" that is
      // not a text gives up at once, even if a later one would do.
      for (auto [key, member] : object)
        if (key == "value") {
          std::string_view text;
          if (member.get(text)) return false;
          value = text;
        }
      if (!value) return false;
      for (auto [status, name] : kStatusValues)
        if (*value == name) {
          out = status;
          return true;
        }
      return false;
    } else if constexpr (std::is_same_v<T, json>) {
      return to_tree(e, out, 0);
    } else if constexpr (requires {
                           out.has_value();
                           out.emplace();
                         }) {
      if (k == kind::NULL_VALUE) {
        out.reset();
        return true;
      }
      return take(e, out.emplace());
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::string_view text;
      if (e.get(text)) return false;
      out.assign(text);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      // get() returns an error code, zero on success, hence the negation. It fails for anything
      // but true and false.
      return !e.get(out);
    } else if constexpr (std::is_integral_v<T>) {
      static_assert(std::is_same_v<T, std::int64_t>);
      // simdjson reports a whole number as INT64 whenever it fits and as UINT64 only above that
      // range, so this branch needs no range check.
      if (k == kind::INT64) return !e.get(out);
      if (k != kind::DOUBLE) return false;  // past int64 the tree's road refuses it
      double d = 0;
      if (e.get(d)) return false;
      constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
      // The same bounds as in read() above, so that both roads take the same fractions. Negative
      // zero needs no special care here, because it becomes the integer 0 on either road.
      if (!(d >= kLow && d < -kLow)) return false;
      out = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (k == kind::INT64) {
        std::int64_t i = 0;
        if (e.get(i)) return false;
        out = static_cast<T>(i);
      } else if (k == kind::UINT64) {
        std::uint64_t u = 0;
        if (e.get(u)) return false;
        out = static_cast<T>(u);
      } else {
        double d = 0;
        // A value of a non-numeric kind also ends up here, and get() refuses it.
        if (e.get(d) || negative_zero(d)) return false;
        out = d;
      }
      return true;
    } else {
      simdjson::dom::array array;
      if (e.get(array)) return false;
      out.clear();
      for (element item : array)
        if (!take(item, out.emplace_back())) return false;
      return true;
    }
  }

  // Any value as the tree holds it after parsing: whole numbers from zero up
  // are unsigned there, below zero signed.
  static bool to_tree(element e, json& out, int depth) {
    // Bounds the recursion. The member's own value is at depth 0, so 65 arrays inside one another
    // still pass, and a value inside the innermost one sends the text to the tree's road.
    if (depth > 64) return false;
    switch (e.type()) {
      case kind::NULL_VALUE:
        out = nullptr;
        return true;
      case kind::BOOL:
        // The unchecked value_unsafe() calls in this switch rely on the case label having
        // established the kind; a call moved under another label would read the wrong kind.
        out = bool(e.get_bool().value_unsafe());
        return true;
      case kind::INT64: {
        const std::int64_t i = e.get_int64().value_unsafe();
        if (i >= 0)
          out = static_cast<std::uint64_t>(i);
        else
          out = i;
        return true;
      }
      case kind::UINT64:
        out = e.get_uint64().value_unsafe();
        return true;
      case kind::DOUBLE: {
        const double d = e.get_double().value_unsafe();
        if (negative_zero(d)) return false;
        out = d;
        return true;
      }
      case kind::STRING:
        out = std::string(e.get_string().value_unsafe());
        return true;
      case kind::ARRAY: {
        simdjson::dom::array array;
        if (e.get(array)) return false;
        out = json::array();
        for (element item : array) {
          json value;
          if (!to_tree(item, value, depth + 1)) return false;
          out.push_back(std::move(value));
        }
        return true;
      }
      case kind::OBJECT: {
        simdjson::dom::object object;
        if (e.get(object)) return false;
        out = json::object();
        for (auto [key, item] : object) {
          json value;
          if (!to_tree(item, value, depth + 1)) return false;
          // Assigning by key, not inserting, lets a repeated key replace the earlier value.
          out[std::string(key)] = std::move(value);
        }
        return true;
      }
    }
    return false;
  }
};

}  // namespace

// The pointer is to a literal in the table, so the caller may keep it and must not free it. A
// status with no row gives an empty text, not null.
const char* status_value(MinerStatus status) {
  for (auto [s, v] : kStatusValues)
    if (s == status) return v;
  return "";
}

// The match is exact, case included: "stable" is found, "Stable" throws.
MinerStatus status_from_value(std::string_view value) {
  for (auto [s, v] : kStatusValues)
    if (value == v) return s;
  throw std::invalid_argument("unknown miner status: " + std::string(value));
}

nlohmann::json to_json(const MinerDataModel& record) {
  return write_record(record);
}

MinerDataModel from_json(const nlohmann::json& value) {
  if (!value.is_object()) wrong("record", "expected an object");
  // Checked before any field is read, so a missing member is reported as such and not left at its
  // default. Only presence is tested here; whether null will do is for the member's type to decide
  // in read().
  for (const char* required : {"ip", "device_info", "mac"})
    if (!value.contains(required)) wrong(required, "missing");
  MinerDataModel record;
  read_record(value, "record", record);
  return record;
}

std::string serialize_miner_data(const MinerDataModel& record) {
  std::string out;
  // Room set aside to spare the string repeated growth; a longer record still fits, as the string
  // grows as needed.
  out.reserve(4096);
  TextWriter(out).record(record);
  return out;
}

MinerDataModel deserialize_miner_data(std::string_view text) {
  // The move spares a copy of the whole record. An empty answer here is not an error yet: the text
  // is parsed again by the tree's road, which either reads it or throws.
  if (auto record = FastReader::read(text)) return std::move(*record);
  return deserialize_miner_data_by_tree(text);
}

MinerDataModel deserialize_miner_data_by_tree(std::string_view text) {
  // With exceptions off, a text that does not parse gives a discarded value, so the caller sees
  // the same std::invalid_argument for broken JSON as for a wrong field, not the library's parse
  // error.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw std::invalid_argument("miner record: not JSON");
  return from_json(value);
}

}  // namespace velkor::miners
