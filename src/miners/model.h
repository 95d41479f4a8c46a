// The agent's record of one miner as last read, its companion records, the
// status values and the record's JSON form. Records are plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::miners {

enum class MinerStatus { PROCESSING, STABLE, SLEEP, ERROR, WARNING, OFFLINE, TUNING };

// "processing", "stable", ...
const char* status_value(MinerStatus status);
// Throws std::invalid_argument for a text that names no status.
MinerStatus status_from_value(std::string_view value);

struct DeviceInfo {
  std::optional<std::string> make, model, firmware, algo;
  bool operator==(const DeviceInfo&) const = default;
};

struct FanData {
  std::optional<std::int64_t> speed, max_speed;
  bool operator==(const FanData&) const = default;
};

struct HashboardData {
  std::int64_t slot = 0;
  std::optional<double> hashrate;
  std::optional<std::int64_t> temp, chip_temp, chips;
  std::int64_t expected_chips = 0;
  std::optional<std::string> serial_number;
  bool missing = false;
  std::optional<bool> tuned, active;
  std::optional<double> voltage;
  bool operator==(const HashboardData&) const = default;
};

struct PoolData {
  std::optional<std::string> url;
  std::int64_t accepted = 0, rejected = 0, get_failures = 0, remote_failures = 0;
  bool active = false, alive = false;
  std::int64_t index = 0;
  std::optional<std::string> user, password;
  std::optional<double> pool_rejected_percent, pool_stale_percent;
  bool operator==(const PoolData&) const = default;
};

struct ConfigData {
  std::optional<std::string> fan_mode;
  std::optional<std::int64_t> fan_minimum_fans, fan_minimum_speed;
  std::optional<std::int64_t> temperature_target, temperature_hot, temperature_danger;
  std::optional<std::string> mining_mode;
  std::vector<std::string> pools;
  bool operator==(const ConfigData&) const = default;
};

struct ErrorData {
  std::string error_message;
  std::optional<std::string> error_code;
  std::optional<std::string> error_severity;
  bool operator==(const ErrorData&) const = default;
};

struct MinerDataModel {
  std::string ip;
  DeviceInfo device_info;
  std::optional<std::string> mac;
  std::optional<MinerStatus> status;
  std::optional<std::string> api_ver, fw_ver, hostname;
  std::optional<double> expected_hashrate;
  std::optional<std::int64_t> expected_hashboards, expected_chips, expected_fans;
  std::optional<std::int64_t> env_temp, wattage;
  std::optional<double> voltage;
  nlohmann::json fan_psu;  // as the reading gave it: null, a truth value or a number
  std::optional<bool> fault_light;
  std::vector<ErrorData> errors;
  std::optional<bool> is_mining, is_sleep;
  std::optional<std::int64_t> uptime;
  std::optional<double> hashrate;
  std::optional<std::int64_t> wattage_limit, total_chips;
  std::optional<bool> nominal;
  std::optional<double> percent_expected_chips, percent_expected_hashrate, percent_expected_wattage;
  std::optional<std::int64_t> temperature_avg;
  std::optional<double> efficiency;
  std::optional<std::string> datetime;
  std::optional<std::int64_t> timestamp;
  std::vector<FanData> fans;
  std::vector<HashboardData> hashboards;
  std::vector<PoolData> pools;
  std::optional<ConfigData> config;
  bool operator==(const MinerDataModel&) const = default;
};

// The JSON form: one member per field, the status as
// {"__enum__": "MinerStatus", "value": ...} or null.
nlohmann::json to_json(const MinerDataModel& record);
// Reads the JSON form back; missing members take their defaults. Throws
// std::invalid_argument when a required member is missing or a member has
// the wrong kind.
MinerDataModel from_json(const nlohmann::json& value);

// The stored text: to_json(record).dump(), written without the tree.
std::string serialize_miner_data(const MinerDataModel& record);
// The record of a stored text, as from_json(json::parse(text)) gives it, or
// std::invalid_argument; read without the tree wherever that gives the same.
MinerDataModel deserialize_miner_data(std::string_view text);
// The same through the tree only: what the faster road must agree with.
MinerDataModel deserialize_miner_data_by_tree(std::string_view text);

}  // namespace velkor::miners
