/*
 * Registers StatsProducerAgent under "stats_agent" while static objects are being initialized.
 */
#include "cloud/producers.h"

namespace velkor::cloud {
VELKOR_KAFKA_PRODUCER("stats_agent", StatsProducerAgent)
}  // namespace velkor::cloud
