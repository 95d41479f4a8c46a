/*
 * Makes StatsMinersProducer discoverable as "stats_miners" through a static initializer.
 */
#include "cloud/producers.h"

namespace velkor::cloud {
VELKOR_KAFKA_PRODUCER("stats_miners", StatsMinersProducer)
}  // namespace velkor::cloud
