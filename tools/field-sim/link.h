// The simulator's connection to the MQTT broker (libmosquitto, MQTT 3.1.1,
// clean session). libmosquitto's own thread runs the network and reconnects
// every second after the broker goes away; the connection's changes are
// printed on standard output. The command topics of the simulated
// equipment are subscribed (QoS 1) on every connection, as the session
// starts clean each time.
//
// Thread-safe: publish() and the waits may be called from any thread. The
// acknowledgement handler runs on the network thread, with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace velkor::fieldsim {

// Who published a message, handed back when the broker acknowledges it.
struct Origin {
  int sensor = -1;  // index of the sensor, -1 for a raw publication
  bool burst = false;
};

class Link {
 public:
  using AckHandler = std::function<void(const Origin&)>;
  // A message on one of the subscribed topics, on the network thread.
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  Link(std::string host, std::uint16_t port, std::string client_id, AckHandler on_ack,
       std::vector<std::string> subscriptions = {}, MessageHandler on_message = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts connecting and the network thread; false with a message only when
  // the library cannot start (an unreachable broker is retried instead).
  bool start(std::string& error);

  bool connected() const;
  int connections() const;  // successful connections so far
  // Connected, and the broker has confirmed every subscription of this
  // connection: commands published from now on reach the equipment.
  bool subscribed() const;
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  struct Sent {
    bool ok = false;
    int mid = 0;
    std::string error;
  };
  // Refused without touching the library while disconnected: libmosquitto
  // would otherwise queue a QoS 1 message and send it stale after the
  // reconnect.
  Sent publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               Origin origin);

  std::size_t in_flight() const;
  bool pending(int mid) const;
  // Waits until connected with fewer than `limit` messages unacknowledged;
  // false when the deadline passes first.
  bool wait_room(std::size_t limit, std::chrono::steady_clock::time_point deadline);
  // Waits until nothing is unacknowledged; false at the deadline.
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

 private:
  bool start_loop(std::string& error);
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  std::string host_;
  std::uint16_t port_;
  std::string client_id_;
  AckHandler on_ack_;
  std::vector<std::string> subscriptions_;
  MessageHandler on_message_;
  mosquitto* client_ = nullptr;
  std::atomic<bool> loop_started_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ever_connected_ = false;
  int connections_ = 0;
  std::size_t subscribed_ = 0;  // confirmed on this connection
  std::unordered_map<int, Origin> unacked_;
};

}  // namespace velkor::fieldsim
