// The worker process that sends commands to field equipment: it checks the
// MQTT settings, connects to the site's broker and drains the MQTT outbox,
// taking the ready jobs every poll interval and publishing them in outbox
// order with QoS 1. A job leaves the outbox only once the broker has
// acknowledged it; one refused, or whose acknowledgement does not come (the
// connection lost, the time limit passed), stays and goes out again on a
// later pass, so every command is delivered at least once and a stopped or
// killed publisher loses none. Settings are read once, at start.
#pragma once

#include <chrono>
#include <cstddef>

namespace velkor::workers {

struct MqttPublisherOptions {
  // How long a pass waits for the broker's acknowledgements of its jobs;
  // those still unanswered then are published again by a later pass.
  std::chrono::milliseconds ack_limit = std::chrono::seconds(20);
};

// The whole life of the process; its exit status. `poll_interval` in
// seconds, `batch_size` jobs per pass.
int run_mqtt_publisher_collector(double poll_interval = 1.0, std::size_t batch_size = 50,
                                 MqttPublisherOptions options = {});

}  // namespace velkor::workers
