// The worker process that takes in field telemetry: it checks the MQTT
// settings, connects to the site's broker, builds every MQTT collector kind
// the program holds, hands each one every incoming message and subscribes
// the topics they ask for, then listens until it is stopped. Settings and
// sensors are read once, at start.
#pragma once

namespace velkor::workers {

// The whole life of the process; its exit status.
int run_mqtt_subscriber_collector();

}  // namespace velkor::workers
