/*
 * Puts StatsTempSensorsProducer into the producer registry before discovery runs.
 */
#include "cloud/producers.h"

namespace velkor::cloud {
VELKOR_KAFKA_PRODUCER("stats_temp_sensors", StatsTempSensorsProducer)
}  // namespace velkor::cloud
