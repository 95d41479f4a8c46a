#include "miners/icmp.h"

#include <atomic>
#include <cstring>
#include <memory>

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

}  // namespace

awaitable<double> icmp_echo(std::string address, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto target = asio::ip::make_address_v4(address);
  auto socket = std::make_shared<icmp::socket>(executor);
  boost::system::error_code ec;
  socket->open(icmp::v4(), ec);
  if (ec == boost::system::errc::operation_not_permitted ||
      ec == boost::system::errc::permission_denied)
    throw IcmpPermissionError(
        "Недостаточно прав для отправки ICMP-пакетов. Запустите скрипт с правами администратора.");
  if (ec) {
    descriptors::note(ec);
    throw boost::system::system_error(ec);
  }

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

  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(executor);
  deadline.expires_after(timeout);
  deadline.async_wait([socket, timed_out](boost::system::error_code e) {
    if (e) return;
    *timed_out = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto started = std::chrono::steady_clock::now();
  try {
    co_await socket->async_send_to(asio::buffer(request), icmp::endpoint(target, 0), use_awaitable);
    unsigned char reply[1500];
    for (;;) {
      icmp::endpoint from;
      std::size_t n = co_await socket->async_receive_from(asio::buffer(reply), from, use_awaitable);
      // A raw socket hands over the IP header too; on loopback it also sees
      // our own request, so only a reply (type 0) with our id and sequence counts.
      if (n < 20) continue;
      std::size_t ip_header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
      if (n < ip_header + 8 || from.address() != target) continue;
      const unsigned char* m = reply + ip_header;
      if (m[0] == 0 && (m[4] << 8 | m[5]) == id && (m[6] << 8 | m[7]) == seq) break;
    }
  } catch (const boost::system::system_error& e) {
    deadline.cancel();
    if (*timed_out)
      throw std::runtime_error("Timeout (" + std::to_string(timeout.count()) + " ms)");
    throw std::runtime_error(e.code().message());
  }
  deadline.cancel();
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
