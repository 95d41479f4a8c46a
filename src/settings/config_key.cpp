/*
 * Keeps the table of settings, with the name, kind and default of each, and answers lookups in it.
 * A lookup uses the key's numeric value as the row number, so the rows must stand in the order in
 * which the enumerators are declared. Separately, a value's kind is told from the alternative its
 * variant holds.
 */
#include "settings/config_key.h"

#ifndef VELKOR_CLOUD_ADDRESS_DEFAULT
// Takes effect only when the build has not defined the macro itself.
#define VELKOR_CLOUD_ADDRESS_DEFAULT "localhost:9094"
#endif

namespace velkor::settings {

const std::vector<ConfigKeyInfo>& all_keys() {
  using K = ConfigKey;
  using I = std::int64_t;
  // Built on the first call and kept until the program ends, so references to rows stay valid. The
  // integer and text defaults are spelled with their exact types, which leaves no doubt about the
  // alternative the variant holds. The kind text is written by hand, not derived from the default,
  // so changing a default's type means changing both.
  static const std::vector<ConfigKeyInfo> keys = {
      {K::VELKOR_CLOUD_ADDRESS, "velkor_cloud_address", "str",
       std::string(VELKOR_CLOUD_ADDRESS_DEFAULT)},
      {K::VELKOR_CLOUD_USER, "velkor_cloud_user", "str", std::string()},
      {K::VELKOR_CLOUD_PASSWORD, "velkor_cloud_password", "str", std::string()},
      {K::AGENT_NAME, "agent_name", "str", std::string("Без названия")},
      {K::AGENT_TIMEZONE, "agent_timezone", "str", std::string("Без названия")},
      {K::MQTT_ENABLED, "mqtt_enabled", "bool", false},
      {K::MQTT_ADDRESS, "mqtt_address", "str", std::string()},
      {K::NOTIFICATIONS_TG_ID, "notifications_tg_id", "str", std::string()},
      {K::NOTIFICATIONS_TG_TOKEN, "notifications_tg_token", "str", std::string()},
      {K::NOTIFICATIONS_SEND_ERRORS, "notifications_send_errors", "bool", true},
      {K::NOTIFICATIONS_SEND_WARNINGS, "notifications_send_warnings", "bool", true},
      {K::NOTIFICATIONS_MIN_RUNTIME_MINUTES, "notifications_min_runtime_minutes", "int", I{0}},
      {K::MODULE_ELMETERS_ENABLED, "module_elmeters_enabled", "bool", true},
      {K::SCHEDULER_ENABLED, "module_scheduler_enabled", "bool", true},
      {K::SCHEDULER_MAX_CONCURRENT_TASKS, "module_scheduler_threads", "int", I{20}},
      {K::SCHEDULER_AUTO_REBOOT_ON_FAILURE, "module_scheduler_reboot_miner_on_failure", "bool",
       false},
      {K::SCHEDULER_MAIN_LOOP_INTERVAL_SECONDS, "module_scheduler_main_loop_interval_seconds",
       "int", I{5}},
      {K::SCHEDULER_MINER_PING_TIMEOUT_SECONDS, "module_scheduler_miner_ping_timeout_seconds",
       "int", I{2}},
      {K::SCHEDULER_MINER_DATA_RETRIEVE_TIMEOUT_SECONDS,
       "module_scheduler_miner_data_retrieve_timeout_seconds", "int", I{15}},
      {K::MODULE_SENSORS_POWER_ENABLED, "module_sensors_power_enabled", "bool", true},
      {K::MODULE_SENSORS_CURRENT_ENABLED, "module_sensors_current_enabled", "bool", true},
      {K::MODULE_SENSORS_VOLTAGE_ENABLED, "module_sensors_voltage_enabled", "bool", true},
      {K::MODULE_MINERS_DATA_ENABLED, "module_miners_data_enabled", "bool", true},
      {K::MODULE_MINERS_DATA_MAX_TASKS, "module_miners_data_max_tasks", "int", I{50}},
      {K::MODULE_MINERS_DATA_DELAY, "module_miners_data_delay", "int", I{10}},
      {K::MODULE_MINERS_DATA_MINER_TIMEOUT, "module_miners_data_miner_timeout", "int", I{10}},
      {K::MODULE_MINERS_DATA_MINER_RETRIES, "module_miners_data_miner_retries", "int", I{3}},
      {K::MODULE_MINERS_DATA_MINER_DELAY, "module_miners_data_miner_delay", "int", I{1}},
      {K::MODULE_MINERS_DATA_PING_TIMEOUT, "module_miners_data_ping_timeout", "int", I{10}},
      {K::MODULE_MINERS_DATA_PING_RETRIES, "module_miners_data_ping_retries", "int", I{3}},
      {K::MODULE_MINERS_DATA_PING_DELAY, "module_miners_data_ping_delay", "int", I{1}},
      {K::MODULE_MINERS_DATA_KNOWN_DELAY, "module_miners_data_known_delay", "int", I{1}},
      {K::MODULE_MINERS_DATA_DISCOVERY_DELAY, "module_miners_data_discovery_delay", "int", I{1}},
  };
  return keys;
}

const ConfigKeyInfo& info(ConfigKey key) {
  // at() throws std::out_of_range for a key past the last row. A row left out in the middle raises
  // nothing for the keys before the end: each key after the gap gets its neighbour's entry, so a
  // new enumerator and its row must go in at the same position.
  return all_keys().at(static_cast<std::size_t>(key));
}

// The cases follow the order of the variant's alternatives; reordering those changes the names
// given here without a compile error.
const char* kind_name(const SettingValue& value) {
  switch (value.index()) {
    case 0:
      return "int";
    case 1:
      return "float";
    case 2:
      return "str";
    default:
      return "bool";
  }
}

}  // namespace velkor::settings
