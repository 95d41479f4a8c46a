#include "miners/access.h"

#include <sstream>

#include "miners/icmp.h"
#include "miners/time_limit.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// Suspends just this coroutine; the executor's thread goes on serving other devices during the
// wait.
awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(use_awaitable);
}

// Whole seconds print without a fraction, so 15000 ms gives "15", while 1500 ms goes through the
// stream and gives "1.5".
std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  std::ostringstream text;
  text << static_cast<double>(duration.count()) / 1000.0;
  return text.str();
}

// The first pool with the same user wins when several share it, and a reported pool without a user
// matches nothing. The result points into the reading's configuration, so it must not outlive that
// reading.
const ConfiguredPool* configured_counterpart(const std::vector<const ConfiguredPool*>& configured,
                                             const std::optional<std::string>& user) {
  for (const ConfiguredPool* pool : configured)
    if (user && pool->user == *user) return pool;
  return nullptr;
}

// Works on its own copy of the options, so the caller's base stays unchanged. An absent or empty
// password leaves whatever password the base already carried.
AccessOptions with_password(AccessOptions options, const std::optional<std::string>& password) {
  if (password && !password->empty()) options.web_password = password;
  return options;
}

// The reading task owns its handle: it may outlive the caller's wait.
awaitable<BoxedReading> read_owned(std::shared_ptr<MinerHandle> handle) {
  co_return co_await handle->read();
}
awaitable<BoxedReading> read_known_owned(std::string ip, AccessOptions options) {
  co_return co_await read_known_miner(std::move(ip), std::move(options));
}

}  // namespace

json BaseMinerHandler::safe_get_value(const json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_object() && value.contains("value")) return value["value"];
  return value;
}

// A string is returned directly because dump() would put quotes around it. Other kinds use dump(),
// so the number 7 becomes "7".
std::optional<std::string> BaseMinerHandler::safe_get_algo_name(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object() && value.contains("name") && value["name"].is_string())
    return value["name"].get<std::string>();
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

awaitable<std::unique_ptr<MinerHandle>> BaseMinerHandler::_get_miner_or_raise() const {
  auto handle = co_await detect_miner(ip_, options_);
  if (!handle) throw MinerNotFoundError("Не удалось подключиться к майнеру по IP: " + ip_);
  co_return handle;
}

MinerDataModel build_record(const MinerReading& r) {
  // These two helpers carry an optional text through the JSON-based static functions and back: an
  // empty optional becomes JSON null and ends as an empty optional again.
  auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  auto value_text = [](const json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  MinerDataModel m;
  m.ip = r.ip;
  m.device_info.make = value_text(BaseMinerHandler::safe_get_value(text(r.make)));
  m.device_info.model = value_text(BaseMinerHandler::safe_get_value(text(r.model)));
  m.device_info.firmware = value_text(BaseMinerHandler::safe_get_value(text(r.firmware)));
  m.device_info.algo = BaseMinerHandler::safe_get_algo_name(text(r.algo));

  for (const auto& fan : r.fans) m.fans.push_back(FanData{fan.speed, fan.max_speed});
  for (const auto& b : r.hashboards) {
    HashboardData h;
    h.slot = b.slot;
    h.hashrate = b.hashrate;
    h.temp = b.temp;
    h.chip_temp = b.chip_temp;
    h.chips = b.chips;
    h.expected_chips = b.expected_chips;
    h.serial_number = b.serial_number;
    h.missing = b.missing;
    h.tuned = b.tuned;
    h.active = b.active;
    h.voltage = b.voltage;
    m.hashboards.push_back(std::move(h));
  }

  // Flattens the pool groups in order into pointers to pools owned by r.config, which stay valid
  // because r is not changed here.
  std::vector<const ConfiguredPool*> configured;
  if (r.config)
    for (const auto& group : r.config->pool_groups)
      for (const auto& pool : group) configured.push_back(&pool);
  for (const auto& f : r.pools) {
    const ConfiguredPool* counterpart = configured_counterpart(configured, f.user);
    PoolData p;
    // The reported password wins whenever it is present, even if empty. The URL differs: an empty
    // one counts as missing and is filled from the configured pool.
    if (f.password)
      p.password = f.password;
    else if (counterpart)
      p.password = counterpart->password;
    if (!f.url.empty())
      p.url = f.url;
    else if (counterpart && !counterpart->url.empty())
      p.url = counterpart->url;
    p.accepted = f.accepted;
    p.rejected = f.rejected;
    p.get_failures = f.get_failures;
    p.remote_failures = f.remote_failures;
    p.active = f.active;
    p.alive = f.alive;
    p.index = f.index;
    p.user = f.user;
    p.pool_rejected_percent = f.pool_rejected_percent;
    p.pool_stale_percent = f.pool_stale_percent;
    m.pools.push_back(std::move(p));
  }

  if (r.config) {
    ConfigData c;
    if (r.config->fan_mode) {
      const FanModeConfig& fan = *r.config->fan_mode;
      c.fan_mode = fan.name;
      c.fan_minimum_fans = fan.minimum_fans;
      // A minimum of 0 counts as not set. With minimum_speed 0 and speed 60 the record gets 60;
      // with neither present the field stays unset.
      if (fan.minimum_speed && *fan.minimum_speed != 0)
        c.fan_minimum_speed = fan.minimum_speed;
      else if (fan.speed)
        c.fan_minimum_speed = fan.speed;
    }
    c.temperature_target = r.config->temperature_target;
    c.temperature_hot = r.config->temperature_hot;
    c.temperature_danger = r.config->temperature_danger;
    c.mining_mode = r.config->mining_mode;
    for (const ConfiguredPool* pool : configured) c.pools.push_back(pool->url);
    m.config = std::move(c);
  }

  m.mac = r.mac;
  m.api_ver = r.api_ver;
  m.fw_ver = r.fw_ver;
  m.hostname = r.hostname;
  m.expected_hashboards = r.expected_hashboards;
  m.expected_chips = r.expected_chips;
  m.expected_fans = r.expected_fans;
  m.env_temp = r.env_temp;
  m.wattage = r.wattage;
  m.voltage = r.voltage;
  m.fan_psu = r.fan_psu;
  m.fault_light = r.fault_light;
  m.is_mining = r.is_mining;
  m.is_sleep = r.is_sleep;
  m.uptime = r.uptime;
  m.wattage_limit = r.wattage_limit;
  m.total_chips = r.total_chips;
  m.nominal = r.nominal;
  m.percent_expected_chips = r.percent_expected_chips;
  m.percent_expected_hashrate = r.percent_expected_hashrate;
  m.percent_expected_wattage = r.percent_expected_wattage;
  m.temperature_avg = r.temperature_avg;
  m.efficiency = r.efficiency;
  m.timestamp = r.timestamp;
  m.hashrate = r.hashrate;
  m.expected_hashrate = r.expected_hashrate;
  m.datetime = r.datetime;
  for (const auto& fault : r.errors) m.errors.push_back(ErrorData{fault.message, fault.code, {}});

  // The order decides: reported errors outrank everything, and a low hashrate is a warning only
  // while awake. At 79 percent an awake miner gets WARNING, at 80 STABLE. A miner that says it
  // sleeps but also mines ends as STABLE.
  bool asleep = m.is_sleep.value_or(false);
  if (!m.errors.empty())
    m.status = MinerStatus::ERROR;
  else if (m.percent_expected_hashrate && *m.percent_expected_hashrate < 80 && !asleep)
    m.status = MinerStatus::WARNING;
  else if (asleep && !m.is_mining.value_or(false))
    m.status = MinerStatus::SLEEP;
  else
    m.status = MinerStatus::STABLE;
  return m;
}

awaitable<bool> MinerPingHandler::ping(std::chrono::milliseconds timeout, int retries,
                                       std::chrono::milliseconds delay) const {
  // The qualified name is needed: a plain ping would find this member first and not the free
  // function.
  return miners::ping(ip_, timeout, retries, delay);
}

awaitable<MinerDataModel> MinerDataHandler::get_data(std::chrono::milliseconds timeout, int retries,
                                                     std::chrono::milliseconds delay) const {
  co_return std::move(*co_await get_record(timeout, retries, delay));
}

awaitable<std::unique_ptr<MinerDataModel>> MinerDataHandler::get_record(
    std::chrono::milliseconds timeout, int retries, std::chrono::milliseconds delay) const {
  std::string last_failure;
  for (int attempt = 1; attempt <= retries; ++attempt) {
    try {
      // A miner seen here before is read straight away; a first visit, or
      // another family now at the address, asks who it is first.
      BoxedReading known = co_await with_time_limit(read_known_owned(ip_, options_), timeout);
      if (known) co_return std::make_unique<MinerDataModel>(build_record(*known));
      std::shared_ptr<MinerHandle> handle = co_await _get_miner_or_raise();
      BoxedReading reading = co_await with_time_limit(read_owned(handle), timeout);
      co_return std::make_unique<MinerDataModel>(build_record(*reading));
    } catch (const TimeLimitError&) {
      last_failure =
          "Время ожидания ответа от майнера превысило " + seconds_text(timeout) + " секунд";
    } catch (const MinerApiError& e) {
      last_failure = std::string("API ошибка при получении данных: ") + e.what();
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
    if (attempt < retries) co_await pause_for(delay);
  }
  throw MinerDataError("Ошибка при опросе майнера после " + std::to_string(retries) +
                       " попыток. Последняя ошибка: " + last_failure);
}

awaitable<bool> MinerControlHandler::switch_mining(bool sleep) const {
  // Stands outside the try so that detection errors keep their own type. The second detection
  // below is inside it, so the same errors there become CommandFailure.
  auto handle = co_await _get_miner_or_raise();
  try {
    if (sleep)
      co_await handle->stop_mining();
    else
      co_await handle->resume_mining();
    co_await pause_for(waits_.after_sleep);
    auto again = co_await _get_miner_or_raise();
    bool sleeping = co_await again->is_sleeping();
    // False means the command went through without an error but the miner did not report the
    // wanted state after the wait.
    co_return sleep ? sleeping : !sleeping;
  } catch (const std::exception& e) {
    throw CommandFailure(std::string(sleep ? "Ошибка перевода устройства в сон: "
                                           : "Ошибка возобновления работы: ") +
                         e.what());
  }
}

awaitable<bool> MinerControlHandler::set_sleep() const {
  return switch_mining(true);
}
awaitable<bool> MinerControlHandler::set_resume() const {
  return switch_mining(false);
}

// True means the command was sent without an error and the wait has passed; the miner is not asked
// whether it came back.
awaitable<bool> MinerControlHandler::set_reboot() const {
  auto handle = co_await _get_miner_or_raise();
  try {
    co_await handle->reboot();
    co_await pause_for(waits_.after_reboot);
  } catch (const std::exception& e) {
    throw CommandRuntimeError(std::string("Ошибка при перезагрузке майнера: ") + e.what());
  }
  co_return true;
}

awaitable<bool> MinerControlHandler::switch_light(bool on) const {
  auto handle = co_await _get_miner_or_raise();
  try {
    co_await handle->fault_light(on);
  } catch (const std::exception& e) {
    throw CommandRuntimeError(std::string(on ? "Ошибка при включении индикатора майнера: "
                                             : "Ошибка при выключении индикатора майнера: ") +
                              e.what());
  }
  co_return true;
}

awaitable<bool> MinerControlHandler::set_led_indicator_on() const {
  return switch_light(true);
}
awaitable<bool> MinerControlHandler::set_led_indicator_off() const {
  return switch_light(false);
}

// The password goes to the data and control handlers only, as the echo needs none. The address is
// copied into each part, so it must not be moved from on the way.
MinerDevice::MinerDevice(std::string ip, std::optional<std::string> password, CommandWaits waits,
                         AccessOptions base)
    : ip_(ip),
      ping_(ip, base),
      data_(ip, with_password(base, password)),
      control_(ip, with_password(base, password), waits) {}

}  // namespace velkor::miners
