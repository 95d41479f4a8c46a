#include "field/mqtt_collector.h"

#include <algorithm>

namespace velkor::field {
namespace {

// Filled by static initialisers, before main(), in whatever order the
// linker put the files; sorted when read.
std::vector<CollectorKind>& kinds() {
  static std::vector<CollectorKind> registered;
  return registered;
}

}  // namespace

bool register_collector_kind(std::string module, CollectorFactory make) {
  kinds().push_back({std::move(module), std::move(make)});
  return true;
}

std::vector<CollectorKind> registered_collector_kinds() {
  std::vector<CollectorKind> sorted = kinds();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CollectorKind& a, const CollectorKind& b) { return a.module < b.module; });
  return sorted;
}

std::vector<std::unique_ptr<BaseMqttCollector>> discover_collectors() {
  std::vector<std::unique_ptr<BaseMqttCollector>> collectors;
  for (const CollectorKind& kind : registered_collector_kinds()) collectors.push_back(kind.make());
  return collectors;
}

}  // namespace velkor::field
