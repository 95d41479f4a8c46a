// The agent's road to one miner: reachability by ICMP echo, a full reading
// into a MinerDataModel, and the five commands (sleep, resume, reboot, fault
// light on and off). A MinerDevice is built for one address and its subnet's
// password, used for one poll or command, and dropped; nothing is kept
// between operations. Operations are coroutines on the caller's executor,
// and many devices run at once.
//
// Failures, by kind:
// - detection finding nothing: MinerNotFoundError (a value error) "Не удалось
//   подключиться к майнеру по IP: {ip}", never wrapped;
// - a request the miner refused or failed, met during detection:
//   MinerApiError as it is;
// - sleep and resume: CommandFailure with the command's text and the cause;
// - reboot and the fault light: CommandRuntimeError likewise;
// - get_data: MinerDataError after its attempts; ping: PingFailureError, or
//   IcmpPermissionError at once.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/asio.h"
#include "miners/driver.h"
#include "miners/model.h"
#include "miners/reading.h"

namespace velkor::miners {

class MinerNotFoundError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The general failure of sleep and resume.
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime failure of reboot and the fault light.
class CommandRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the layer waits after a command before it asks the miner back;
// tests shorten them.
struct CommandWaits {
  std::chrono::milliseconds after_sleep{10000};
  std::chrono::milliseconds after_reboot{5000};
};

// The record built from a reading, field by field, with its preliminary
// status; pools take their passwords and missing URLs from the configured
// pool of the same user.
MinerDataModel build_record(const MinerReading& reading);

class BaseMinerHandler {
 public:
  BaseMinerHandler(std::string ip, AccessOptions options)
      : ip_(std::move(ip)), options_(std::move(options)) {}
  const std::string& ip() const { return ip_; }

  // null stays null; an enumeration item gives its value, else the value.
  static nlohmann::json safe_get_value(const nlohmann::json& value);
  // null stays null; a named value gives its name, else its text form.
  static std::optional<std::string> safe_get_algo_name(const nlohmann::json& value);

 protected:
  // Throws MinerNotFoundError when nothing we speak answers.
  awaitable<std::unique_ptr<MinerHandle>> _get_miner_or_raise() const;

  std::string ip_;
  AccessOptions options_;
};

class MinerPingHandler : public BaseMinerHandler {
 public:
  using BaseMinerHandler::BaseMinerHandler;
  awaitable<bool> ping(std::chrono::milliseconds timeout, int retries,
                       std::chrono::milliseconds delay) const;
};

class MinerDataHandler : public BaseMinerHandler {
 public:
  using BaseMinerHandler::BaseMinerHandler;
  awaitable<MinerDataModel> get_data(std::chrono::milliseconds timeout, int retries,
                                     std::chrono::milliseconds delay) const;
  // The same record boxed, for a caller that holds it across waits (a
  // record is a kilobyte, and a collector has a thousand visits in flight).
  awaitable<std::unique_ptr<MinerDataModel>> get_record(std::chrono::milliseconds timeout,
                                                        int retries,
                                                        std::chrono::milliseconds delay) const;
};

class MinerControlHandler : public BaseMinerHandler {
 public:
  MinerControlHandler(std::string ip, AccessOptions options, CommandWaits waits = {})
      : BaseMinerHandler(std::move(ip), std::move(options)), waits_(waits) {}
  awaitable<bool> set_sleep() const;
  awaitable<bool> set_resume() const;
  awaitable<bool> set_reboot() const;
  awaitable<bool> set_led_indicator_on() const;
  awaitable<bool> set_led_indicator_off() const;

 private:
  awaitable<bool> switch_mining(bool sleep) const;
  awaitable<bool> switch_light(bool on) const;
  CommandWaits waits_;
};

class MinerDevice {
 public:
  // An empty password counts as none.
  MinerDevice(std::string ip, std::optional<std::string> password = std::nullopt,
              CommandWaits waits = {}, AccessOptions base = {});

  const std::string& ip() const { return ip_; }

  awaitable<bool> ping(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                       int retries = 3,
                       std::chrono::milliseconds delay = std::chrono::seconds(1)) const {
    return ping_.ping(timeout, retries, delay);
  }
  awaitable<MinerDataModel> get_data(
      std::chrono::milliseconds timeout = std::chrono::seconds(15), int retries = 3,
      std::chrono::milliseconds delay = std::chrono::seconds(1)) const {
    return data_.get_data(timeout, retries, delay);
  }
  awaitable<std::unique_ptr<MinerDataModel>> get_record(std::chrono::milliseconds timeout,
                                                        int retries,
                                                        std::chrono::milliseconds delay) const {
    return data_.get_record(timeout, retries, delay);
  }
  awaitable<bool> set_sleep() const { return control_.set_sleep(); }
  awaitable<bool> set_resume() const { return control_.set_resume(); }
  awaitable<bool> set_reboot() const { return control_.set_reboot(); }
  awaitable<bool> set_led_indicator_on() const { return control_.set_led_indicator_on(); }
  awaitable<bool> set_led_indicator_off() const { return control_.set_led_indicator_off(); }

 private:
  std::string ip_;
  MinerPingHandler ping_;
  MinerDataHandler data_;
  MinerControlHandler control_;
};

}  // namespace velkor::miners
