// The miner-access protocol layer: detection of a miner's make and firmware
// from its address, and one handle per detected miner that reads it and
// carries out commands over that firmware's own interfaces.
//
// Handles are built per operation and used from one coroutine at a time on
// the caller's executor (an event loop on one thread). Every network call
// has the request time limit of its AccessOptions; nothing blocks. Failures
// of a request (refused, timed out, unreadable, rejected by the miner,
// wrong password) are MinerApiError; a command a firmware cannot carry out
// is MinerApiError naming the make.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/asio.h"
#include "miners/cgminer_api.h"
#include "miners/reading.h"
#include "miners/web_client.h"

namespace velkor::miners {

// How one miner is reached. The web password belongs to this miner's
// accesses only; when absent, each firmware's factory default applies.
struct AccessOptions {
  std::optional<std::string> web_password;
  std::chrono::milliseconds request_timeout{5000};
  std::uint16_t rpc_port = 4028;
  std::uint16_t web_port = 80;
  // A read not answered within this is asked once more beside the first
  // (Hedge, miners/hedge.h); 0: never.
  std::chrono::milliseconds hedge_after{0};

  RpcTarget rpc_target(const std::string& ip) const {
    RpcTarget target{ip, rpc_port, request_timeout};
    target.hedge_after = hedge_after;
    return target;
  }
  WebTarget web_target(const std::string& ip, std::chrono::milliseconds timeout) const {
    WebTarget target{ip, web_port, timeout};
    target.hedge_after = hedge_after;
    return target;
  }
};

// Factory defaults of the web interfaces.
inline constexpr const char* kAntminerWebUser = "root";
inline constexpr const char* kAntminerDefaultPassword = "root";
inline constexpr const char* kVnishDefaultPassword = "admin";
inline constexpr const char* kBraiinsWebUser = "root";
inline constexpr const char* kBraiinsDefaultPassword = "root";
inline constexpr const char* kLuxosDefaultPassword = "";
inline constexpr const char* kWhatsminerDefaultPassword = "admin";

class MinerHandle {
 public:
  MinerHandle(std::string ip, AccessOptions options)
      : ip_(std::move(ip)), options_(std::move(options)) {}
  virtual ~MinerHandle() = default;
  MinerHandle(const MinerHandle&) = delete;
  MinerHandle& operator=(const MinerHandle&) = delete;

  const std::string& ip() const { return ip_; }
  // "Antminer", "Whatsminer", ...; "Stock", "VNish", "Braiins OS", "LuxOS", ...
  virtual std::string make() const = 0;
  virtual std::string firmware() const = 0;

  // The whole state, finished (finish_reading); never null.
  virtual awaitable<BoxedReading> read() = 0;
  virtual awaitable<bool> is_mining() = 0;
  virtual awaitable<bool> is_sleeping() = 0;
  virtual awaitable<void> stop_mining() = 0;
  virtual awaitable<void> resume_mining() = 0;
  virtual awaitable<void> reboot() = 0;
  virtual awaitable<void> fault_light(bool on) = 0;

 protected:
  RpcTarget rpc() const { return options_.rpc_target(ip_); }
  std::string password_or(const char* factory_default) const {
    return options_.web_password && !options_.web_password->empty() ? *options_.web_password
                                                                    : factory_default;
  }

  std::string ip_;
  AccessOptions options_;
};

// The firmware family at an address and the reply that told it (`version`,
// or the "cmd" summary for Whatsminer).
enum class MinerKind {
  kAntminerStock,
  kVnish,
  kBraiins,
  kLuxos,
  kWhatsminer,
  kAvalon,
  kGenericCgminer
};
struct MinerIdentity {
  MinerKind kind;
  // The `version` reply as its JSON text, which the cache keeps and the
  // handle reads; empty for Whatsminer.
  std::string reply;
};

// Asks the address which miner it is: none when nothing we speak answers
// there (nothing listening, no reply in time, or an unknown device). The
// answer is remembered for the address (process-wide) for read_known_miner.
awaitable<std::optional<MinerIdentity>> identify_miner(std::string ip, AccessOptions options);
std::unique_ptr<MinerHandle> make_handle(std::string ip, AccessOptions options,
                                         MinerIdentity identity);
// identify_miner and make_handle: null when nothing we speak answers.
awaitable<std::unique_ptr<MinerHandle>> detect_miner(std::string ip, AccessOptions options);

// Reads a miner seen at this address before without asking again who it
// is: the handle of the remembered family reads at once while a fresh
// `version` is asked alongside, so a visit costs no extra round trip. Null
// when the address is not known, or when the fresh reply names another
// family (the memory is dropped; the caller detects anew). A failed read
// under the right family is its own failure.
awaitable<BoxedReading> read_known_miner(std::string ip, AccessOptions options);

// Per-firmware constructors, called by detection with the `version`
// reply it already has, as its JSON text (empty for none); Whatsminer,
// found by its "cmd" form, needs none.
std::unique_ptr<MinerHandle> make_antminer_stock(std::string ip, AccessOptions options,
                                                 std::string version);
std::unique_ptr<MinerHandle> make_vnish(std::string ip, AccessOptions options,
                                        std::string version);
std::unique_ptr<MinerHandle> make_braiins(std::string ip, AccessOptions options,
                                          std::string version);
std::unique_ptr<MinerHandle> make_luxos(std::string ip, AccessOptions options,
                                        std::string version);
std::unique_ptr<MinerHandle> make_whatsminer(std::string ip, AccessOptions options);
// Canaan Avalon (`version` with PROD "AvalonMiner ...").
std::unique_ptr<MinerHandle> make_avalon(std::string ip, AccessOptions options,
                                         std::string version);
// Any other cgminer-speaking device (other custom firmware): reads
// over 4028; commands fail with MinerApiError naming the make.
std::unique_ptr<MinerHandle> make_generic_cgminer(std::string ip, AccessOptions options,
                                                  std::string version);

}  // namespace velkor::miners
