/*
 * Hands the name "sensor_voltage_stats" and VoltageStatsCollector to the VELKOR_MQTT_COLLECTOR
 * macro.
 */
#include "field/sensor_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("sensor_voltage_stats", VoltageStatsCollector)
}  // namespace velkor::field
