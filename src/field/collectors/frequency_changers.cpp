/*
 * Hands the name "frequency_changers" and FrequencyChangersCollector to the VELKOR_MQTT_COLLECTOR
 * macro.
 */
#include "field/equipment_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("frequency_changers", FrequencyChangersCollector)
}  // namespace velkor::field
