// Every tunable of the agent: its key in the settings table, its type and its
// default. The order of the table is the order of seeding.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velkor::settings {

enum class ConfigKey {
  VELKOR_CLOUD_ADDRESS,
  VELKOR_CLOUD_USER,
  VELKOR_CLOUD_PASSWORD,
  AGENT_NAME,
  AGENT_TIMEZONE,
  MQTT_ENABLED,
  MQTT_ADDRESS,
  NOTIFICATIONS_TG_ID,
  NOTIFICATIONS_TG_TOKEN,
  NOTIFICATIONS_SEND_ERRORS,
  NOTIFICATIONS_SEND_WARNINGS,
  NOTIFICATIONS_MIN_RUNTIME_MINUTES,
  MODULE_ELMETERS_ENABLED,
  SCHEDULER_ENABLED,
  SCHEDULER_MAX_CONCURRENT_TASKS,
  SCHEDULER_AUTO_REBOOT_ON_FAILURE,
  SCHEDULER_MAIN_LOOP_INTERVAL_SECONDS,
  SCHEDULER_MINER_PING_TIMEOUT_SECONDS,
  SCHEDULER_MINER_DATA_RETRIEVE_TIMEOUT_SECONDS,
  MODULE_SENSORS_POWER_ENABLED,
  MODULE_SENSORS_CURRENT_ENABLED,
  MODULE_SENSORS_VOLTAGE_ENABLED,
  MODULE_MINERS_DATA_ENABLED,
  MODULE_MINERS_DATA_MAX_TASKS,
  MODULE_MINERS_DATA_DELAY,
  MODULE_MINERS_DATA_MINER_TIMEOUT,
  MODULE_MINERS_DATA_MINER_RETRIES,
  MODULE_MINERS_DATA_MINER_DELAY,
  MODULE_MINERS_DATA_PING_TIMEOUT,
  MODULE_MINERS_DATA_PING_RETRIES,
  MODULE_MINERS_DATA_PING_DELAY,
  MODULE_MINERS_DATA_KNOWN_DELAY,
  MODULE_MINERS_DATA_DISCOVERY_DELAY,
};

// A setting's value: "int" keys hold std::int64_t, "float" double, "str"
// std::string, "bool" bool.
using SettingValue = std::variant<std::int64_t, double, std::string, bool>;

struct ConfigKeyInfo {
  ConfigKey key;
  const char* key_name;
  const char* type_name;  // "int", "float", "str" or "bool"
  SettingValue default_value;
};

// All keys in enumeration order.
const std::vector<ConfigKeyInfo>& all_keys();
const ConfigKeyInfo& info(ConfigKey key);

// The name of a value's kind as the type texts use it.
const char* kind_name(const SettingValue& value);

}  // namespace velkor::settings
