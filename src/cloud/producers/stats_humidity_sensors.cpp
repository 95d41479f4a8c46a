/*
 * Adds StatsHumiditySensorsProducer to the registered kinds during static initialization.
 */
#include "cloud/producers.h"

namespace velkor::cloud {
VELKOR_KAFKA_PRODUCER("stats_humidity_sensors", StatsHumiditySensorsProducer)
}  // namespace velkor::cloud
