// What the MQTT subscriber hands incoming messages to: one collector per kind
// of field device. A collector says once, right after it is built, which
// topics it wants; then it sees every message the client lets through,
// whatever its topic, and ignores those that are not its own.
//
// The subscriber knows no collector by name. Each kind registers a factory
// with VELKOR_MQTT_COLLECTOR in a file of its own under field/collectors/,
// and discover_collectors() builds one of each; so a new kind of device is
// one new file there.
//
// Threading: a collector is built and asked for its topics on the
// subscriber's main thread; handle() then runs on the MQTT client's network
// thread, one message at a time. The registry is filled before main() and
// only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkor::field {

class BaseMqttCollector {
 public:
  virtual ~BaseMqttCollector() = default;

  // Read once after construction; does not change afterwards. A topic may
  // be listed more than once.
  virtual const std::vector<std::string>& topics() const = 0;
  // One message: the topic and the payload as text.
  virtual void handle(const std::string& topic, const std::string& payload) = 0;
  // The kind's class name, as log lines show it ("SensorHumidityCollector").
  virtual const char* name() const = 0;
  // Where failures of work a collector finishes after handle() has returned
  // are reported (from a thread of the collector's own); set once, before
  // the first message. Collectors without such work ignore it.
  virtual void set_failure_log(std::function<void(const std::string& text)> log) { (void)log; }
};

using CollectorFactory = std::function<std::unique_ptr<BaseMqttCollector>()>;

struct CollectorKind {
  // Where the kind sits in discovery: kinds are built in the order of these
  // keys (the name of the kind's file).
  std::string module;
  CollectorFactory make;
};

// The kinds registered in this program, in discovery order.
std::vector<CollectorKind> registered_collector_kinds();

// Called by VELKOR_MQTT_COLLECTOR from a static initialiser.
bool register_collector_kind(std::string module, CollectorFactory make);

// One instance of every registered kind, in discovery order, each built
// with its constructor without arguments. A constructor's failure is not
// caught: it ends the discovery and reaches the caller.
std::vector<std::unique_ptr<BaseMqttCollector>> discover_collectors();

}  // namespace velkor::field

// In a collector's own file under field/collectors/: registers `Class`
// (default-constructible, derived from BaseMqttCollector) under `module`.
#define VELKOR_MQTT_COLLECTOR(module, Class)                                     \
  namespace {                                                                    \
  [[maybe_unused]] const bool velkor_registered_##Class =                        \
      ::velkor::field::register_collector_kind(module, [] {                      \
        return std::unique_ptr<::velkor::field::BaseMqttCollector>(new Class()); \
      });                                                                        \
  }
