/*
 * Keeps one background connection per address and sends log lines over it. Callers put lines in
 * queue_ through send(); the forwarder's own thread runs io_, where run() connects with retries,
 * then read_loop() watches for pings and the end of the link while write_loop() does the sending.
 * Both sides share the fields guarded by mutex_, and other threads reach the timers by posting to
 * io_. A link that drops is not made again: state_ stays kConnected and only link_up_ turns false.
 */
#include "log/forwarder.h"

#include <map>

#include "core/env.h"
#include "log/logger.h"

namespace velkor::log {

using namespace std::chrono_literals;

namespace {

// Weak references only: a forwarder ends when the last output using it is
// closed. The map is never destroyed, so a forwarder ending during exit never
// touches a destroyed map.
struct ForwarderRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<LogForwarder>> forwarders;
};
ForwarderRegistry& forwarder_registry() {
  static auto* r = new ForwarderRegistry;
  return *r;
}

}  // namespace

void LogForwarder::retry_all_now() {
  auto& reg = forwarder_registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [address, weak] : reg.forwarders)
    if (auto f = weak.lock()) f->retry_now();
}

// The registry lock is held through construction, so two threads asking for one address cannot
// both build a forwarder. An expired entry is replaced. A live one is returned as it is, and the
// caller's retry_interval is then ignored.
std::shared_ptr<LogForwarder> LogForwarder::shared(const std::string& address,
                                                   std::chrono::milliseconds retry_interval) {
  auto& reg = forwarder_registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.forwarders[address];
  auto existing = slot.lock();
  if (existing) return existing;
  auto made = std::make_shared<LogForwarder>(address, retry_interval);
  slot = made;
  return made;
}

LogForwarder::LogForwarder(const std::string& address, std::chrono::milliseconds retry_interval)
    : address_(socketio::parse_address(address)),
      token_(env::log_token()),
      retry_interval_(retry_interval),
      client_(io_.get_executor()),
      retry_timer_(io_),
      wake_(io_) {
  // Queued before the thread starts: io_.run() returns at once when there is no work.
  asio::co_spawn(io_, run(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LogForwarder::~LogForwarder() {
  close();
}

void LogForwarder::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (stopping_ || state_ == State::kGivenUp || state_ == State::kClosed) return;
  if (state_ == State::kConnected && !link_up_) return;  // sends during an outage are lost
  // With the limit at 1000, the 1001st waiting line pushes out the first and dropped_ becomes 1.
  // Lines refused by the checks above are not counted.
  if (queue_.size() >= kForwardQueueLimit) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(line));
  // No wake is needed while connecting, since write_loop() takes the queue before its first wait.
  if (state_ == State::kConnected) wake_writer();
}

// Ends only a wait already in progress. If an attempt is running there is nothing to cancel, and
// the wait after it keeps its full length.
void LogForwarder::retry_now() {
  asio::post(io_, [this] { retry_timer_.cancel(); });
}

void LogForwarder::wake_writer() {
  // Posted rather than called directly: write_loop() checks the queue and starts its wait without
  // yielding the io_ thread, so this cancel cannot fall between the two and be lost.
  asio::post(io_, [this] { wake_.cancel(); });
}

void LogForwarder::close() {
  std::lock_guard closing(close_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  asio::post(io_, [this] {
    retry_timer_.cancel();
    wake_.cancel();
  });
  // mutex_ must be free here, because the coroutines need it to finish. A second close() finds the
  // thread already joined.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  state_ = State::kClosed;
  queue_.clear();
  changed_.notify_all();
}

bool LogForwarder::wait_delivered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // queue_ alone is not enough: write_loop() empties it before the lines are sent, and writing_
  // covers that gap.
  return changed_.wait_for(lock, timeout, [this] {
    return state_ == State::kGivenUp || state_ == State::kClosed ||
           (state_ == State::kConnected && queue_.empty() && !writing_);
  }) && state_ == State::kConnected;
}

LogForwarder::State LogForwarder::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::size_t LogForwarder::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}
std::size_t LogForwarder::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}
int LogForwarder::failed_attempts() const {
  std::lock_guard lock(mutex_);
  return failed_attempts_;
}

awaitable<void> LogForwarder::run() {
  // A forwarder only sends: it asks the server not to relay events to it.
  nlohmann::json auth = {{"token", token_}, {"relay_only", true}};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
    }
    bool ok = false;
    try {
      co_await client_.connect(address_, auth, 5s);
      ok = true;
    } catch (const std::exception&) {
      client_.cancel();
    }
    std::unique_lock lock(mutex_);
    if (ok) {
      state_ = State::kConnected;
      link_up_ = true;
      changed_.notify_all();
      break;
    }
    // The 20th failure gives up with no further wait, so a 5 s interval means at most 19 waits, 95
    // s, plus the attempts themselves.
    if (++failed_attempts_ >= kForwardAttempts) {
      state_ = State::kGivenUp;
      queue_.clear();
      changed_.notify_all();
      co_return;
    }
    if (stopping_) co_return;
    // The mutex must not stay locked across the suspension, or send() would block for the whole
    // interval.
    lock.unlock();
    retry_timer_.expires_after(retry_interval_);
    beast::error_code ec;
    co_await retry_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  asio::co_spawn(io_, read_loop(), asio::detached);
  co_await write_loop();
}

awaitable<void> LogForwarder::read_loop() {
  try {
    for (;;) {
      std::string packet = co_await client_.read_packet();
      // Engine.IO ping. The reply is left to write_loop() so that one coroutine does all the
      // writing; if it is busy, it sees pong_due_ before it next sleeps.
      if (packet == "2") {
        std::lock_guard lock(mutex_);
        pong_due_ = true;
        wake_.cancel();
      } else if (packet == "1" || packet.rfind("41", 0) == 0) {
        break;
      }
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  if (link_up_) {
    link_up_ = false;
    queue_.clear();
    changed_.notify_all();
    wake_.cancel();
  }
}

awaitable<void> LogForwarder::write_loop() {
  std::deque<std::string> batch;
  asio::steady_timer drain_deadline(io_);
  bool deadline_set = false;
  for (;;) {
    bool pong = false;
    bool closing = false;
    bool down = false;
    {
      std::lock_guard lock(mutex_);
      // Takes all waiting lines at once, so senders are never blocked by network writes.
      batch.swap(queue_);
      pong = pong_due_;
      pong_due_ = false;
      closing = stopping_;
      down = !link_up_;
      writing_ = !batch.empty() || pong;
    }
    // Closing alone does not end the loop: lines taken in this pass are sent first, and a later
    // pass with an empty batch leaves.
    if ((closing || down) && batch.empty()) break;
    if (closing && !deadline_set) {
      deadline_set = true;
      // Delivering what is left at close is bounded to a second.
      drain_deadline.expires_after(1s);
      drain_deadline.async_wait([this](beast::error_code ec) {
        if (!ec) client_.cancel();
      });
    }
    try {
      if (pong) {
        const std::string pong_packet = "3";
        co_await client_.write_packet(pong_packet);
      }
      const std::string event = "logs";
      for (auto& line : batch) {
        nlohmann::json payload = {{"message", line}};
        co_await client_.emit(event, payload);
      }
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      link_up_ = false;  // a failed send is lost, as is everything after it
      queue_.clear();
    }
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      changed_.notify_all();
      // Checked again because lines, a ping or a stop may have come during the writes, when a
      // cancel of wake_ had no wait to end.
      if (!queue_.empty() || pong_due_ || stopping_ || !link_up_) continue;
    }
    // Never expires by itself; only a cancel resumes the loop.
    wake_.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // A pending deadline would keep io_.run(), and so the join in close(), waiting for the rest of
  // its second.
  drain_deadline.cancel();
  co_await client_.disconnect();
  client_.cancel();
}

DeferredSocketIOHandler::DeferredSocketIOHandler(const std::string& address,
                                                 std::chrono::milliseconds retry_interval,
                                                 Level level)
    : Handler(level), forwarder_(LogForwarder::shared(address, retry_interval)) {}

DeferredSocketIOHandler::~DeferredSocketIOHandler() = default;

void DeferredSocketIOHandler::on_close() {
  // The last handler to let go destroys the forwarder, which runs close() and blocks until its
  // thread ends.
  forwarder_.reset();
}

bool DeferredSocketIOHandler::wait_delivered(std::chrono::milliseconds timeout) {
  auto f = forwarder_;
  return f ? f->wait_delivered(timeout) : false;
}

void DeferredSocketIOHandler::emit(const Record& record) {
  // Formatted on the caller's thread, because the record only holds views of the caller's text.
  // After on_close() records are ignored.
  if (forwarder_) forwarder_->send(format_line(record));
}

}  // namespace velkor::log
