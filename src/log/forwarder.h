// The connection behind the forwarding output: one per process and address,
// shared by every logger of the process. A thread of its own connects (20
// attempts, a retry interval apart), then writes queued lines in order and
// answers the server's pings.
//
// Lines wait in a bounded queue (kForwardQueueLimit, oldest dropped) while the
// connection is being made or a write is in flight. After the last failed
// attempt, or once an established link has dropped, lines are discarded at
// once: nothing accumulates in a long-running process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/asio.h"
#include "socketio/client.h"

namespace velkor::log {

class LogForwarder {
 public:
  // Every forwarder of this process retries at once (see retry_now).
  static void retry_all_now();

  enum class State { kConnecting, kConnected, kGivenUp, kClosed };

  // The forwarder of this process for the address, made on first use.
  static std::shared_ptr<LogForwarder> shared(const std::string& address,
                                              std::chrono::milliseconds retry_interval);

  LogForwarder(const std::string& address, std::chrono::milliseconds retry_interval);
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  void send(std::string line);
  // Makes the next connection attempt now instead of after the retry
  // interval; for a process that has just seen the server come up.
  void retry_now();
  // Delivers what is queued (for at most a second) and disconnects.
  void close();
  bool wait_delivered(std::chrono::milliseconds timeout);

  State state() const;
  std::size_t queued() const;
  std::size_t dropped() const;
  int failed_attempts() const;

 private:
  awaitable<void> run();
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  void wake_writer();

  socketio::Address address_;
  std::string token_;
  std::chrono::milliseconds retry_interval_;
  asio::io_context io_;
  socketio::Client client_;
  asio::steady_timer retry_timer_;
  asio::steady_timer wake_;

  std::mutex close_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  State state_ = State::kConnecting;
  bool stopping_ = false;
  bool link_up_ = false;
  bool pong_due_ = false;
  bool writing_ = false;
  int failed_attempts_ = 0;
  std::size_t dropped_ = 0;

  std::thread thread_;
};

}  // namespace velkor::log
