#include "support/servers.h"

#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

#include "http/offload.h"

namespace velkor::testing {

TestServer::TestServer(web::App app, std::uint16_t port) {
  server_ = std::make_unique<web::AgentServer>(io_, std::move(app), logger_);
  server_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  port_ = server_->port();
  thread_ = std::thread([this] { io_.run(); });
}

namespace {

// Returns once every task handed to the blocking pool before the call has
// finished: one task per pool thread (web::blocking_pool has 4) holds its
// thread until all of them run, which the queue's order allows only after
// the earlier tasks are done.
void drain_blocking_pool() {
  constexpr std::ptrdiff_t kPoolThreads = 4;
  auto all_in = std::make_shared<std::latch>(kPoolThreads);
  for (std::ptrdiff_t i = 0; i < kPoolThreads; ++i)
    asio::post(web::blocking_pool(), [all_in] { all_in->arrive_and_wait(); });
  all_in->wait();
}

}  // namespace

TestServer::~TestServer() {
  io_.stop();
  thread_.join();
  // A request's blocking work (offload) may still run on the pool; when it
  // ends it hands its result to this io_context, which must still exist then.
  drain_blocking_pool();
}

Listener::Listener(std::uint16_t port, nlohmann::json auth) {
  client_ = std::make_unique<socketio::Client>(io_.get_executor());
  asio::co_spawn(
      io_,
      [this, port, auth]() -> awaitable<void> {
        try {
          socketio::Address address{"127.0.0.1", port};
          co_await client_->connect(address, auth, std::chrono::seconds(5));
          {
            std::lock_guard lock(mutex_);
            connected_ = true;
          }
          cv_.notify_all();
          for (;;) {
            std::string packet = co_await client_->read_packet();
            if (packet == "2") {
              const std::string pong = "3";
              co_await client_->write_packet(pong);
            } else if (packet.rfind("42", 0) == 0) {
              std::lock_guard lock(mutex_);
              events_.push_back(nlohmann::json::parse(packet.substr(2)));
              cv_.notify_all();
            }
          }
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex_);
          failure_ = e.what();
          cv_.notify_all();
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_ || !failure_.empty(); });
  if (!connected_) {
    std::string why = failure_;
    lock.unlock();
    asio::post(io_, [this] { client_->cancel(); });
    io_.stop();
    thread_.join();
    throw std::runtime_error("listener could not connect: " + why);
  }
}

Listener::~Listener() {
  asio::post(io_, [this] { client_->cancel(); });
  io_.stop();
  thread_.join();
}

void Listener::emit(const std::string& event, const nlohmann::json& payload) {
  std::promise<void> done;
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        co_await client_->emit(event, payload);
        done.set_value();
      },
      asio::detached);
  done.get_future().wait_for(std::chrono::seconds(5));
}

std::vector<nlohmann::json> Listener::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  return events_;
}

std::vector<nlohmann::json> Listener::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace velkor::testing
