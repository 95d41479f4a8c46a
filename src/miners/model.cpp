#include "miners/model.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace velkor::miners {
namespace {

using nlohmann::json;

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

template <class T>
constexpr bool is_record = std::is_same_v<T, DeviceInfo> || std::is_same_v<T, FanData> ||
                           std::is_same_v<T, HashboardData> || std::is_same_v<T, PoolData> ||
                           std::is_same_v<T, ConfigData> || std::is_same_v<T, ErrorData> ||
                           std::is_same_v<T, MinerDataModel>;

template <class T>
json write(const T& v);

template <class T>
json write_record(const T& r) {
  json out = json::object();
  fields(r, [&](const char* name, const auto& member) { out[name] = write(member); });
  return out;
}

template <class T>
json write(const T& v) {
  if constexpr (is_record<T>) {
    return write_record(v);
  } else if constexpr (std::is_same_v<T, std::optional<MinerStatus>>) {
    if (!v) return nullptr;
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

[[noreturn]] void wrong(const std::string& where, const std::string& what) {
  throw std::invalid_argument("miner record: " + where + ": " + what);
}

template <class T>
void read(const json& j, const std::string& where, T& out);

template <class T>
void read_record(const json& j, const std::string& where, T& r) {
  if (!j.is_object()) wrong(where, "expected an object");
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
    read(j, where, out.emplace());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) wrong(where, "expected a text");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) wrong(where, "expected a truth value");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_signed_v<T>);
    if (!j.is_number()) wrong(where, "expected a number");
    // A number beyond the integer's range has no value to take (converting
    // such a fraction is undefined): the record is broken, not clamped.
    constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
    if (j.is_number_float() && !(j.get<double>() >= kLow && j.get<double>() < -kLow))
      wrong(where, "number out of range");
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      wrong(where, "number out of range");
    out = j.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) wrong(where, "expected a number");
    out = j.get<T>();
  } else {
    if (!j.is_array()) wrong(where, "expected an array");
    out.clear();
    for (std::size_t i = 0; i < j.size(); ++i)
      read(j[i], where + "[" + std::to_string(i) + "]", out.emplace_back());
  }
}

}  // namespace

const char* status_value(MinerStatus status) {
  for (auto [s, v] : kStatusValues)
    if (s == status) return v;
  return "";
}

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
  for (const char* required : {"ip", "device_info", "mac"})
    if (!value.contains(required)) wrong(required, "missing");
  MinerDataModel record;
  read_record(value, "record", record);
  return record;
}

std::string serialize_miner_data(const MinerDataModel& record) {
  return to_json(record).dump();
}

MinerDataModel deserialize_miner_data(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw std::invalid_argument("miner record: not JSON");
  return from_json(value);
}

}  // namespace velkor::miners
