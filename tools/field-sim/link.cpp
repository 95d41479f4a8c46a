/*
 * Keeps one libmosquitto client connected to the broker, publishes through it and hands incoming
 * messages and acknowledgements to the owner's handlers. start() creates the client and its
 * network thread, which then runs the static callbacks; each gets the Link back through the self
 * pointer. publish() records messages above QoS 0 by message id, on_publish() removes them, and
 * the wait functions sleep until that record shrinks. The record, the connection flag and the
 * subscription count share one mutex, and changed_ wakes the waiters.
 */
#include "link.h"

#include <mosquitto.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

namespace velkor::fieldsim {

Link::Link(std::string host, std::uint16_t port, std::string client_id, AckHandler on_ack,
           std::vector<std::string> subscriptions, MessageHandler on_message)
    : host_(std::move(host)),
      port_(port),
      client_id_(std::move(client_id)),
      on_ack_(std::move(on_ack)),
      subscriptions_(std::move(subscriptions)),
      on_message_(std::move(on_message)) {}

Link::~Link() {
  // Without a client, start() never got as far as creating one, so there is nothing to stop or
  // destroy.
  if (!client_) return;
  if (loop_started_) {
    // The loop thread ends by itself once the disconnection is handled;
    // cancelling it (force) could leave one of the library's mutexes
    // locked when the client is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
  }
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

// True means the client is running or being retried, not that the broker has answered; connected()
// tells that. False comes only from a failed client creation or a network thread that did not
// start at once.
bool Link::start(std::string& error) {
  mosquitto_lib_init();
  // A null id makes the library generate one, which it permits only with a clean session (the true
  // argument).
  client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), true, this);
  if (!client_) {
    error = "cannot create an MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(client_, &Link::on_connect);
  mosquitto_disconnect_callback_set(client_, &Link::on_disconnect);
  mosquitto_publish_callback_set(client_, &Link::on_publish);
  mosquitto_message_callback_set(client_, &Link::on_message);
  mosquitto_subscribe_callback_set(client_, &Link::on_subscribe);
  // Both delays are 1 and the backoff is off, so the wait between reconnections stays at one
  // second instead of growing.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  // The burst keeps its own bound; no second queue inside the library.
  mosquitto_max_inflight_messages_set(client_, 0);
  int rc = mosquitto_connect_async(client_, host_.c_str(), port_, 30);
  if (rc == MOSQ_ERR_SUCCESS) return start_loop(error);
  std::cout << "field-sim: broker at " << address() << " not reachable ("
            << (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc))
            << "), retrying every second" << std::endl;
  // libmosquitto's network loop reconnects only once a first connection
  // attempt has got under way; until then a thread of our own retries. No
  // other thread touches the client before the loop starts (publish()
  // refuses while disconnected).
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (mosquitto_connect_async(client_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) continue;
      std::string problem;
      if (!start_loop(problem)) std::cerr << "field-sim: " << problem << std::endl;
      return;
    }
  }).detach();
  return true;
}

bool Link::start_loop(std::string& error) {
  int rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("cannot start the MQTT network thread: ") + mosquitto_strerror(rc);
    return false;
  }
  // Tells the destructor that there is a network thread to disconnect and join before the client
  // is destroyed.
  loop_started_ = true;
  return true;
}

bool Link::subscribed() const {
  std::lock_guard lock(mutex_);
  // With three topics this turns true at the third acknowledgement, and false again as soon as the
  // connection drops.
  return connected_ && subscribed_ >= subscriptions_.size();
}

bool Link::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

int Link::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t Link::in_flight() const {
  std::lock_guard lock(mutex_);
  return unacked_.size();
}

bool Link::pending(int mid) const {
  std::lock_guard lock(mutex_);
  return unacked_.count(mid) > 0;
}

Link::Sent Link::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                         Origin origin) {
  Sent sent;
  // Held across the call so that an acknowledgement arriving at once finds
  // its message recorded (the network thread takes this lock only in the
  // callback, which libmosquitto runs without its own locks held).
  std::lock_guard lock(mutex_);
  if (!connected_) {
    sent.error = "not connected to the broker at " + address();
    return sent;
  }
  int rc = mosquitto_publish(client_, &sent.mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    sent.error = std::string("publish failed: ") + mosquitto_strerror(rc);
    return sent;
  }
  sent.ok = true;
  // Only QoS 1 and 2 wait for the broker, so QoS 0 messages never count in in_flight() or hold up
  // wait_drained().
  if (qos > 0) unacked_[sent.mid] = origin;
  return sent;
}

bool Link::wait_room(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // With a limit of 100, a caller facing 100 unacknowledged messages sleeps until one is
  // acknowledged and 99 remain. False means the deadline passed while the link was full or
  // disconnected.
  return changed_.wait_until(lock, deadline, [&] { return connected_ && unacked_.size() < limit; });
}

bool Link::wait_drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Needs no connection: an empty record returns true at once, even offline.
  return changed_.wait_until(lock, deadline, [&] { return unacked_.empty(); });
}

void Link::on_connect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<Link*>(self);
  if (rc != 0) {
    std::cout << "field-sim: the broker at " << link->address()
              << " refused the connection: " << mosquitto_connack_string(rc) << std::endl;
    return;
  }
  {
    std::lock_guard lock(link->mutex_);
    link->connected_ = true;
    link->ever_connected_ = true;
    ++link->connections_;
    // A clean session leaves no subscriptions at the broker, so each connection subscribes again
    // and counts its acknowledgements from zero.
    link->subscribed_ = 0;
  }
  for (const auto& topic : link->subscriptions_) {
    int rc = mosquitto_subscribe(link->client_, nullptr, topic.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS)
      std::cout << "field-sim: cannot subscribe to " << topic << ": " << mosquitto_strerror(rc)
                << std::endl;
  }
  link->changed_.notify_all();
  std::cout << "field-sim: connected to the broker at " << link->address() << std::endl;
}

void Link::on_disconnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<Link*>(self);
  bool was;
  {
    std::lock_guard lock(link->mutex_);
    was = link->connected_;
    link->connected_ = false;
  }
  link->changed_.notify_all();
  // A requested disconnection has rc 0 and stays silent; was keeps failed retries from repeating
  // the message.
  if (was && rc != 0)
    std::cout << "field-sim: lost the broker at " << link->address() << ", reconnecting"
              << std::endl;
}

void Link::on_publish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<Link*>(self);
  Origin origin;
  {
    std::lock_guard lock(link->mutex_);
    auto found = link->unacked_.find(mid);
    if (found == link->unacked_.end()) return;  // QoS 0: nothing was waiting
    origin = found->second;
    link->unacked_.erase(found);
  }
  link->changed_.notify_all();
  // Called after the mutex is released, so the handler can use methods that lock it, such as
  // publish().
  if (link->on_ack_) link->on_ack_(origin);
}

void Link::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto* link = static_cast<Link*>(self);
  std::lock_guard lock(link->mutex_);
  ++link->subscribed_;
}

void Link::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* link = static_cast<Link*>(self);
  if (!link->on_message_ || !message->topic) return;
  // MQTT payloads carry a length and no terminating zero, so the string is built from payloadlen.
  std::string payload(static_cast<const char*>(message->payload),
                      static_cast<std::size_t>(std::max(message->payloadlen, 0)));
  link->on_message_(message->topic, payload);
}

}  // namespace velkor::fieldsim
