/*
 * Builds the one list of processes that both sides of the agent read. The supervisor starts a
 * child per entry in this order, and the started child finds its own entry by process_name and
 * runs its routine. A name must therefore be unique: the lookup stops at the first match.
 */
#include "app/supervisor.h"
#include "cloud/telemetry.h"
#include "db/schema.h"
#include "http/app.h"
#include "workers/jobs_executor.h"
#include "workers/miners_analyzer.h"
#include "workers/miners_collector.h"
#include "workers/mqtt_publisher.h"
#include "workers/mqtt_subscriber.h"
#include "workers/notifications_sender.h"
#include "workers/scheduler.h"

namespace velkor::app {

const ProcessTable& process_table() {
  // The server has to stay first: supervise() starts entry 0 alone and waits for its port before
  // the rest. Being static, the table outlives the pointers to its entries that each Child keeps.
  static const ProcessTable table = {
      {"HTTP+SocketIO Server Process", "HTTP_SocketIO_Server", web::run_socketio_server},
      {"Init DB Process", "InitDB", db::run_init_db},
      {"Notifications Collector Process", "NotificationsCollector",
       workers::run_notifications_collector_process},
      {"MQTT Subscriber Collector Process", "MQTTSubscriberCollector",
       workers::run_mqtt_subscriber_collector},
      {"MQTT Publisher Collector Process", "MQTTPublisherCollector",
       [] { return workers::run_mqtt_publisher_collector(); }},
      {"Kafka Producer Collector", "KafkaProducerCollector", cloud::run_kafka_producer_collector},
      {"Scheduler Management Process", "SchedulerManagementCollector",
       workers::collector_scheduler},
      {"Miners Data Collector Process", "MinersDataCollector", workers::miners_data_collector},
      {"Miners Analyzer Collector Process", "MinersAnalyzerCollector",
       workers::miners_analyzer_collector},
      {"Miners Jobs Collector Process", "MinersJobsCollector",
       workers::run_miners_jobs_collector_process},
  };
  return table;
}

}  // namespace velkor::app
