/*
 * Hands the name "sensor_humidity" and SensorHumidityCollector to the VELKOR_MQTT_COLLECTOR macro.
 */
#include "field/sensor_collectors.h"

namespace velkor::field {
VELKOR_MQTT_COLLECTOR("sensor_humidity", SensorHumidityCollector)
}  // namespace velkor::field
