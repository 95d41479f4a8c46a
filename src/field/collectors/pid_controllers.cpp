/*
 * Hands the name "pid_controllers" and PIDControllersCollector to the VELKOR_MQTT_COLLECTOR macro.
 */
#include "field/equipment_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("pid_controllers", PIDControllersCollector)
}  // namespace velkor::field
