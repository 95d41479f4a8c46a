/*
 * Hands the name "sensor_power_stats" and PowerStatsCollector to the VELKOR_MQTT_COLLECTOR macro.
 */
#include "field/sensor_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("sensor_power_stats", PowerStatsCollector)
}  // namespace velkor::field
