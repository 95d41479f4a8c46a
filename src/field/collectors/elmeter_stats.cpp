/*
 * Hands the name "elmeter_stats" and ElmeterStatsCollector to the VELKOR_MQTT_COLLECTOR macro.
 */
#include "field/equipment_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("elmeter_stats", ElmeterStatsCollector)
}  // namespace velkor::field
