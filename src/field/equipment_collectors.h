// The collectors of the site's field equipment: electricity meters,
// frequency changers (fan drives) and PID controllers. Each device reports
// its state as plain numbers on topics of its own; the collector of its kind
// turns every such message into one row of the device's series.
//
// - Meters (`ElmeterStatsCollector`): a module switch; every enabled meter
//   with a topic; the reading times the meter's ratio is stored with it and
//   a line is printed per reading.
// - Frequency changers (`FrequencyChangersCollector`): every enabled changer
//   linked to a PID controller, through a map from each of its non-empty
//   state topics to the series it feeds.
// - PID controllers (`PIDControllersCollector`): every enabled controller
//   whose five state topics are all set, through the same kind of map.
// Where two map entries share a topic, the one written last (later device,
// later topic of a device) wins.
//
// A payload is read as for the sensors (a finite decimal number, blanks
// around it allowed). No failure leaves handle(): a payload that is not a
// reading and a failed write are written to the error stream only (never
// the agent's log) and the message is dropped.
//
// Threading: built on one thread, then handle() on one thread at a time
// (the MQTT network thread); database calls block.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "field/mqtt_collector.h"
#include "field/sensor_collectors.h"

namespace velkor::field {

class ElmeterStatsCollector : public BaseMqttCollector {
 public:
  explicit ElmeterStatsCollector(CollectorStreams streams = {});

  const std::vector<std::string>& topics() const override { return topics_; }
  void handle(const std::string& topic, const std::string& payload) override;
  const char* name() const override { return "ElmeterStatsCollector"; }

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::vector<nlohmann::ordered_json> meters_;
  std::vector<std::string> topics_;
};

// A state topic's destination: the device and the series it feeds.
struct StateTarget {
  std::int64_t device_id;
  std::int64_t (*create)(const std::string& topic, std::int64_t device_id, double value);
};

// The topic map both device collectors share: keys in order of first entry,
// a later entry for a topic replacing the earlier one.
class StateTopicMap {
 public:
  void set(const std::string& topic, StateTarget target);
  const StateTarget* find(const std::string& topic) const;
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<StateTarget> targets_;
  std::vector<std::string> topics_;
};

class FrequencyChangersCollector : public BaseMqttCollector {
 public:
  explicit FrequencyChangersCollector(CollectorStreams streams = {});

  const std::vector<std::string>& topics() const override { return map_.topics(); }
  void handle(const std::string& topic, const std::string& payload) override;
  const char* name() const override { return "FrequencyChangersCollector"; }

 private:
  std::ostream& err_;
  StateTopicMap map_;
};

class PIDControllersCollector : public BaseMqttCollector {
 public:
  explicit PIDControllersCollector(CollectorStreams streams = {});

  const std::vector<std::string>& topics() const override { return map_.topics(); }
  void handle(const std::string& topic, const std::string& payload) override;
  const char* name() const override { return "PIDControllersCollector"; }

 private:
  std::ostream& err_;
  StateTopicMap map_;
};

}  // namespace velkor::field
