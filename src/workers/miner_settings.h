// Settings the miner workers read alike: the window of miners handled at
// once and decimal settings that may be stored as whole numbers.
//
// Threading: blocking reads of the settings table; call them at start.
#pragma once

#include "log/logger.h"
#include "settings/settings_repository.h"

namespace velkor::workers {

// "module_miners_data_max_tasks", at least 1 (a lower value is logged as a
// WARNING and read as 1) and at most 100000.
int load_max_tasks(log::Logger& logger);

// A stored number as a double, whole or decimal; `fallback` for anything else.
double as_number(const settings::SettingValue& value, double fallback);

}  // namespace velkor::workers
