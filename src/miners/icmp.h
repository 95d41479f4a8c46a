// ICMP echo to a miner, and the ping rule of the access layer: a few
// attempts with a pause between them.
//
// A raw ICMP socket needs root or CAP_NET_RAW; without it the echo fails at
// once with IcmpPermissionError. Coroutines on the caller's executor.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/asio.h"

namespace velkor::miners {

class IcmpPermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using velkor::PingFailureError;

// One echo request; the reply time in seconds. Throws std::runtime_error on
// a time-out or another failure, IcmpPermissionError when ICMP may not be
// sent.
awaitable<double> icmp_echo(std::string address, std::chrono::milliseconds timeout);

using EchoFunction = std::function<awaitable<double>(std::chrono::milliseconds timeout)>;

// Up to `retries` echoes `delay` apart; true on the first reply. Throws
// PingFailureError "Пинг {ip} не удался после {retries} попыток. Последняя
// ошибка: {last}" after the last, or the permission error at once.
awaitable<bool> ping_with(const std::string& ip, EchoFunction echo,
                          std::chrono::milliseconds timeout, int retries,
                          std::chrono::milliseconds delay);
awaitable<bool> ping(const std::string& ip, std::chrono::milliseconds timeout, int retries,
                     std::chrono::milliseconds delay);

}  // namespace velkor::miners
