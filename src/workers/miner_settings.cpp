/*
 * Reads the limit on parallel miner tasks within fixed bounds and turns stored setting values into
 * doubles.
 */
#include "workers/miner_settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

namespace velkor::workers {

int load_max_tasks(log::Logger& logger) {
  using settings::ConfigKey;
  auto max_tasks = settings::SettingsRepository::get_int(ConfigKey::MODULE_MINERS_DATA_MAX_TASKS);
  if (max_tasks < 1) {
    logger.warning("module_miners_data_max_tasks=" + std::to_string(max_tasks) +
                   " меньше 1, используется 1");
    max_tasks = 1;
  }
  // The bound is applied in 64 bits before the cast, so a stored 5000000000 becomes 100000 instead
  // of overflowing int.
  return static_cast<int>(std::min<std::int64_t>(max_tasks, 100000));
}

double as_number(const settings::SettingValue& value, double fallback) {
  if (auto i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&value)) return *d;
  return fallback;
}

}  // namespace velkor::workers
