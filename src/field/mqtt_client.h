// One MQTT v5 connection (libmosquitto) from the agent to the site's broker.
// The constructor returns only once the broker has accepted the connection;
// after a loss the client reconnects by itself and subscribes again every
// topic it was ever asked for; it publishes "pong" on "ping/topic" every
// 50 s; a publication while disconnected is refused at once and never queued.
// publish_acknowledged reports later whether the broker acknowledged a
// publication (QoS 1 PUBACK); a lost connection or stop reports every
// publication still waiting as not acknowledged, since no PUBACK comes for
// it on a later connection.
//
// Threading: the constructor, subscribe_topic, register_message_handler,
// publish and stop may be called from any thread. The connection callbacks
// and every message handler run on the client's network thread, one
// message at a time; a handler must not call stop. Acknowledgement handlers
// run on the network thread, or on the thread that calls stop; they must
// not call back into the client. The keep-alive thread
// publishes alongside the owner, and at most one reconnect-watch thread runs.
// Every wait inside is bounded or ends at stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace velkor::log {
class Logger;
}

namespace velkor::field {

struct MqttClientOptions {
  // The broker's port; VELKOR_MQTT_PORT (default 1883) when empty.
  std::optional<std::uint16_t> port;
  // The logger "MQTTClient" from setup_logger when null.
  log::Logger* logger = nullptr;
};

class MqttClient {
 public:
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
  // Called once per accepted publication: true when the broker acknowledged
  // it with a success reason; false when it answered with a failure reason,
  // when the connection was lost first, or when the client stopped.
  using AckHandler = std::function<void(bool acknowledged)>;

  static constexpr int kKeepAliveSeconds = 60;
  static constexpr std::chrono::seconds kConnectWait{10};
  static constexpr std::chrono::seconds kRetryPause{5};
  static constexpr unsigned kReconnectDelaySeconds = 5;
  // How long one network loop step waits for traffic; bounds stop().
  static constexpr int kLoopStepMs = 500;
  // How long stop() lets the DISCONNECT take before dropping the socket.
  static constexpr std::chrono::seconds kStopLimit{5};
  static constexpr const char* kPingTopic = "ping/topic";
  static constexpr const char* kPingPayload = "pong";
  static constexpr std::chrono::seconds kPingPeriod{50};

  using Options = MqttClientOptions;

  // Blocks until the broker at `ip` accepts the connection, retrying without
  // end. With `auth` on, incoming messages must carry the user properties
  // "agent_id" and "api_key" equal to the two credentials and outgoing ones
  // carry them; throws std::invalid_argument when either is missing or empty.
  explicit MqttClient(std::string ip, bool auth = false,
                      std::optional<std::string> agent_id = std::nullopt,
                      std::optional<std::string> agent_api_key = std::nullopt,
                      Options options = {});
  ~MqttClient();  // stop() when not yet stopped
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // The library's result code of the publication (MOSQ_ERR_SUCCESS is 0),
  // or nothing when not connected. Does not wait for the acknowledgement.
  std::optional<int> publish_message(const std::string& topic, const std::string& payload);
  // True only when connected and the library took the publication.
  bool publish(const std::string& topic, const std::string& payload);
  // A QoS 1 publication whose outcome goes to `on_ack` once the broker has
  // answered (or cannot answer any more). False when it is refused at once
  // (not connected, or the library refused it, both logged as by publish):
  // `on_ack` is then never called. The acceptance itself is not logged.
  bool publish_acknowledged(const std::string& topic, const std::string& payload,
                            AckHandler on_ack);
  // Publications accepted by publish_acknowledged and not yet answered.
  std::size_t awaiting_acknowledgement() const;
  // Subscribes now when connected, and again on every later connection.
  void subscribe_topic(const std::string& topic, int qos = 1);
  // Handlers receive (topic, payload) in registration order.
  void register_message_handler(MessageHandler handler);
  // Disconnects and ends the threads; the client cannot be used again.
  void stop();

  bool connected() const;
  // Waits up to `timeout` for the connection to be up.
  bool wait_connected(std::chrono::milliseconds timeout) const;
  const std::string& broker_address() const { return broker_address_; }
  std::uint16_t port() const { return port_; }

 private:
  struct MosquittoDeleter {
    void operator()(mosquitto* client) const;
  };

  void setup_mqtt_client();
  void connect();
  void start_keep_alive();
  void handle_reconnect();
  void run_network();
  void set_connected(bool value);
  // Every remembered subscription, on the network thread after a CONNACK.
  void resubscribe();
  std::unique_ptr<mosquitto_property, void (*)(mosquitto_property*)> build_publish_properties()
      const;
  bool sender_allowed(const mosquitto_property* properties) const;

  static void on_connect(mosquitto* client, void* self, int rc, int flags,
                         const mosquitto_property* properties);
  static void on_disconnect(mosquitto* client, void* self, int rc,
                            const mosquitto_property* properties);
  static void on_message(mosquitto* client, void* self, const mosquitto_message* message,
                         const mosquitto_property* properties);
  static void on_publish(mosquitto* client, void* self, int mid, int reason_code,
                         const mosquitto_property* properties);
  // Reports every publication still waiting as not acknowledged.
  void fail_awaiting();

  std::string broker_address_;
  std::uint16_t port_;
  bool auth_;
  std::optional<std::string> agent_id_;
  std::optional<std::string> agent_api_key_;
  log::Logger& logger_;
  std::unique_ptr<mosquitto, MosquittoDeleter> client_;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_changed_;
  bool connected_ = false;
  bool stopping_ = false;  // wakes the keep-alive and reconnect-watch threads
  bool reconnecting_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;

  std::mutex handlers_mutex_;
  std::vector<MessageHandler> message_handlers_;

  // Held while subscribing, so a topic asked for during a CONNACK is
  // subscribed exactly once on that connection.
  std::mutex subscriptions_mutex_;
  std::vector<std::pair<std::string, int>> subscriptions_;

  // Message id → its handler, for the publications of the current
  // connection. Held across mosquitto_publish_v5 so that the PUBACK of a
  // fresh id cannot be handled before the id is recorded.
  mutable std::mutex acks_mutex_;
  std::map<int, AckHandler> awaiting_acks_;

  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread network_thread_;
  std::thread keep_alive_thread_;
  std::thread reconnect_thread_;
};

}  // namespace velkor::field
