#include "miners/icmp.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "core/descriptors.h"

namespace velkor::miners {
namespace {

using icmp = asio::ip::icmp;

std::uint16_t checksum(const unsigned char* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::atomic<std::uint16_t> next_sequence{1};

// One raw ICMP socket per event loop for every echo in flight on it. A raw
// socket is handed every ICMP packet the host receives, so with a socket per
// echo each reply woke every echo waiting, work that grew with the square of
// the miners pinged at once. The service keeps the echoes waiting by address
// and sequence and reads for them while any waits. Used from the loop's one
// thread, as the echoes are.
class EchoService : public asio::execution_context::service {
 public:
  struct Waiter {
    asio::steady_timer* wake;
    bool answered = false;
  };
  using Key = std::pair<std::uint32_t, std::uint16_t>;  // address, sequence

  static inline asio::execution_context::id id;
  explicit EchoService(asio::execution_context& context) : service(context) {}

  // The shared socket, opened on first use (again after a failed opening).
  icmp::socket& socket(const asio::any_io_executor& executor) {
    if (!socket_) {
      auto fresh = std::make_unique<icmp::socket>(executor);
      boost::system::error_code ec;
      fresh->open(icmp::v4(), ec);
      if (ec == boost::system::errc::operation_not_permitted ||
          ec == boost::system::errc::permission_denied)
        throw IcmpPermissionError(
            "Недостаточно прав для отправки ICMP-пакетов. Запустите скрипт с правами "
            "администратора.");
      if (ec) {
        descriptors::note(ec);
        throw boost::system::system_error(ec);
      }
      // Room for the replies of a wide window arriving together (and our own
      // requests, which loopback shows too): the default buffer drops some.
      const int room = 4 << 20;
      if (::setsockopt(fresh->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(fresh->native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      socket_ = std::move(fresh);
    }
    return *socket_;
  }

  void wait_for(const Key& key, Waiter* waiter, const asio::any_io_executor& executor) {
    waiting_[key] = waiter;
    if (reading_) return;
    reading_ = true;
    asio::co_spawn(executor, read(), asio::detached);
  }
  // When the last echo waiting gives up, the read waiting for it ends too, so
  // an event loop with nothing else to do can finish.
  void forget(const Key& key) {
    if (waiting_.erase(key) && waiting_.empty() && reading_ && socket_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
    }
  }

 private:
  void shutdown() override {
    waiting_.clear();
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    }
  }

  // Reads replies while any echo waits (the last read may outlast them).
  awaitable<void> read() {
    unsigned char reply[1500];
    const std::uint16_t own = static_cast<std::uint16_t>(::getpid() & 0xffff);
    while (!waiting_.empty() && socket_) {
      icmp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket_->async_receive_from(asio::buffer(reply), from,
                                                           asio::redirect_error(use_awaitable, ec));
      // Cancelled by forget(): go on if echoes started waiting meanwhile.
      if (ec == asio::error::operation_aborted && socket_ && socket_->is_open()) continue;
      if (ec) break;  // closed; the echoes waiting run out their time
      // A raw socket hands over the IP header too; on loopback it also sees
      // our own requests, so only a reply (type 0) with our id counts.
      if (n < 20) continue;
      std::size_t ip_header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
      if (n < ip_header + 8 || !from.address().is_v4()) continue;
      const unsigned char* m = reply + ip_header;
      if (m[0] != 0 || (m[4] << 8 | m[5]) != own) continue;
      auto it = waiting_.find(
          {from.address().to_v4().to_uint(), static_cast<std::uint16_t>(m[6] << 8 | m[7])});
      if (it == waiting_.end()) continue;
      it->second->answered = true;
      it->second->wake->cancel();
      waiting_.erase(it);
    }
    reading_ = false;
  }

  std::unique_ptr<icmp::socket> socket_;
  std::map<Key, Waiter*> waiting_;
  bool reading_ = false;
};

}  // namespace

awaitable<double> icmp_echo(std::string address, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto target = asio::ip::make_address_v4(address);
  auto& service = asio::use_service<EchoService>(asio::query(executor, asio::execution::context));
  icmp::socket& socket = service.socket(executor);

  std::uint16_t id = static_cast<std::uint16_t>(::getpid() & 0xffff);
  std::uint16_t seq = next_sequence++;
  unsigned char request[16] = {8,
                               0,
                               0,
                               0,
                               static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(id & 0xff),
                               static_cast<unsigned char>(seq >> 8),
                               static_cast<unsigned char>(seq & 0xff),
                               'v',
                               'e',
                               'l',
                               'k',
                               'o',
                               'r',
                               0,
                               0};
  std::uint16_t sum = checksum(request, sizeof request);
  request[2] = static_cast<unsigned char>(sum >> 8);
  request[3] = static_cast<unsigned char>(sum & 0xff);

  asio::steady_timer wake(executor);
  wake.expires_after(timeout);
  EchoService::Waiter waiter{&wake};
  const EchoService::Key key{target.to_uint(), seq};
  // Forgotten however the echo ends, a caller's cancellation included.
  struct Forget {
    EchoService& service;
    EchoService::Key key;
    ~Forget() { service.forget(key); }
  } forget{service, key};
  service.wait_for(key, &waiter, executor);

  auto started = std::chrono::steady_clock::now();
  try {
    co_await socket.async_send_to(asio::buffer(request), icmp::endpoint(target, 0), use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(e.code().message());
  }
  // The reply may have come while the request was being sent.
  if (!waiter.answered) {
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (!waiter.answered)
    throw std::runtime_error("Timeout (" + std::to_string(timeout.count()) + " ms)");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  co_return took.count() > 0 ? took.count() : 1e-9;
}

awaitable<bool> ping_with(const std::string& ip, EchoFunction echo,
                          std::chrono::milliseconds timeout, int retries,
                          std::chrono::milliseconds delay) {
  std::string last = "нет попыток";
  for (int attempt = 1; attempt <= retries; ++attempt) {
    try {
      if (co_await echo(timeout) > 0) co_return true;
      last = "нет ответа";
    } catch (const IcmpPermissionError&) {
      throw;
    } catch (const std::exception& e) {
      last = e.what();
    }
    if (attempt < retries) {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(delay);
      co_await pause.async_wait(use_awaitable);
    }
  }
  throw PingFailureError("Пинг " + ip + " не удался после " + std::to_string(retries) +
                         " попыток. Последняя ошибка: " + last);
}

awaitable<bool> ping(const std::string& ip, std::chrono::milliseconds timeout, int retries,
                     std::chrono::milliseconds delay) {
  EchoFunction echo = [ip](std::chrono::milliseconds t) { return icmp_echo(ip, t); };
  co_return co_await ping_with(ip, std::move(echo), timeout, retries, delay);
}

}  // namespace velkor::miners
