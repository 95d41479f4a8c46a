/*
 * Hands the name "sensor_current_stats" and CurrentStatsCollector to the VELKOR_MQTT_COLLECTOR
 * macro.
 */
#include "field/sensor_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("sensor_current_stats", CurrentStatsCollector)
}  // namespace velkor::field
