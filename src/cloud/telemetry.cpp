/*
 * Keeps the registry of producer kinds and runs one producer of each on a single event loop.
 * Static initializers fill the registry; the collector then builds the producers, waits for
 * complete settings, connects one shared client and spawns the loops, in that order. The loops are
 * meant to run forever, so the first one to end, with or without an exception, ends the whole run.
 * The envelope, credential and pause helpers keep no state between calls.
 */
#include "cloud/telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/env.h"
#include "settings/settings_repository.h"
#include "workers/worker_frame.h"

namespace velkor::cloud {
namespace {

using settings::ConfigKey;
using settings::SettingsRepository;

struct ProducerKind {
  std::string module;
  ProducerFactory make;
};

std::vector<ProducerKind>& kinds() {
  // A function-local static is built on first use, so registrations from other source files work
  // whatever order their static initializers run in.
  static std::vector<ProducerKind> registered;
  return registered;
}

// A pause from the environment (seconds, above 0, at most a day) or the
// default.
std::chrono::milliseconds pause_from_env(const char* name, std::chrono::seconds fallback) {
  const std::string text = env::get(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The whole text must parse: "5s" stops at 's' and is refused, as is a text without a number.
  // The isfinite test is needed for NaN, which would pass both range comparisons.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400)
    throw std::invalid_argument(std::string(name) + " is not a number of seconds above 0: " + text);
  // Rounded to whole milliseconds, so "0.25" gives 250 ms.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

constexpr std::chrono::seconds kSettingsWait{5};
constexpr std::chrono::seconds kConnectRetry{5};
constexpr std::chrono::seconds kConnectLimit{10};

}  // namespace

bool register_producer_kind(std::string module, ProducerFactory make) {
  kinds().push_back({std::move(module), std::move(make)});
  // The constant result gives the registration macro a value to initialize its namespace-scope
  // variable with, which is what triggers the call.
  return true;
}

std::vector<std::unique_ptr<BaseKafkaProducer>> discover_producers() {
  // Sorts a copy by module name, because registration order across source files is not fixed.
  // Kinds with equal names are all kept, in the order they registered.
  std::vector<ProducerKind> sorted = kinds();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ProducerKind& a, const ProducerKind& b) { return a.module < b.module; });
  std::vector<std::unique_ptr<BaseKafkaProducer>> producers;
  for (const ProducerKind& kind : sorted) producers.push_back(kind.make());
  return producers;
}

CloudCredentials read_credentials() {
  return {SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_USER),
          SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_PASSWORD)};
}

std::string envelope(const std::string& agent_id, const std::string& token, EnvelopeStyle style) {
  const bool ascii = style != EnvelopeStyle::kSpacedUtf8;
  // dump() adds the quotes and escapes, so the pieces can be joined as they are into valid JSON.
  // It throws on text that is not valid UTF-8.
  const std::string id = nlohmann::json(agent_id).dump(-1, ' ', ascii);
  const std::string sealed = nlohmann::json(token).dump(-1, ' ', ascii);
  // For id "a" and token "b" this gives {"agent_id":"a","token":"b"}; the other styles put a blank
  // after each colon and comma.
  if (style == EnvelopeStyle::kCompactAscii)
    return "{\"agent_id\":" + id + ",\"token\":" + sealed + "}";
  return "{\"agent_id\": " + id + ", \"token\": " + sealed + "}";
}

std::chrono::milliseconds agent_pause() {
  return pause_from_env("VELKOR_KAFKA_AGENT_PAUSE", std::chrono::seconds(60));
}
std::chrono::milliseconds miners_pause() {
  return pause_from_env("VELKOR_KAFKA_MINERS_PAUSE", std::chrono::seconds(180));
}
std::chrono::milliseconds sensors_pause() {
  return pause_from_env("VELKOR_KAFKA_SENSORS_PAUSE", std::chrono::seconds(300));
}

int run_kafka_producer_collector() {
  log::Logger& logger = log::setup_logger("KafkaProducerCollector");
  workers::WorkerProcess process(
      logger, {"Остановка отправки телеметрии", "Ошибка в выполнении продюсеров: "});
  // Both are declared outside the coroutine because the spawned loops still refer to their
  // producer and to the client after start has ended.
  std::vector<std::unique_ptr<BaseKafkaProducer>> producers;
  std::unique_ptr<KafkaProducerClient> client;

  auto start = [&]() -> awaitable<void> {
    producers = discover_producers();
    if (producers.empty()) {
      logger.warning("Не найдено ни одного Kafka-продюсера");
      co_return;
    }
    // The three settings, waited for silently; read once.
    KafkaSettings settings;
    for (;;) {
      // co_await is not allowed inside a catch handler, so a flag carries the outcome out of the
      // try block and the wait happens after it.
      bool ready = false;
      try {
        settings.bootstrap = SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_ADDRESS);
        settings.user = SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_USER);
        settings.password = SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_PASSWORD);
        // An empty value counts as not ready. The next round reads all three again, so values from
        // different rounds are never mixed.
        ready = !settings.bootstrap.empty() && !settings.user.empty() && !settings.password.empty();
      } catch (const std::exception& e) {
        logger.warning(std::string("Настройки Kafka ещё не готовы: ") + e.what() +
                       ". Ждём 5 секунд...");
      }
      if (ready) break;
      co_await sleep_for(kSettingsWait);
    }
    logger.info("Получены настройки Kafka, продолжаем.");
    client = std::make_unique<KafkaProducerClient>(settings);
    for (;;) {
      bool connected = false;
      try {
        client->connect(kConnectLimit);
        connected = true;
      } catch (const std::exception& e) {
        logger.error(std::string("Ошибка подключения к Kafka: ") + e.what() +
                     ". Повтор через 5 секунд...");
      }
      if (connected) break;
      co_await sleep_for(kConnectRetry);
    }
    logger.info("Успешно подключились к Kafka-брокеру");

    // Every producer's loop side by side; the first failure ends them all.
    auto executor = co_await asio::this_coro::executor;
    // Used as a signal, not a clock: it is set to the farthest time point, and cancel() is what
    // wakes the waiter.
    asio::steady_timer ended(executor, asio::steady_timer::time_point::max());
    std::exception_ptr failure;
    for (auto& producer : producers)
      asio::co_spawn(executor, producer->run(*client), [&](std::exception_ptr e) {
        // Only the first outcome is kept. A normal return arrives as a null pointer and is
        // replaced by an error, so the rethrow below always has an exception.
        if (!failure) failure = e ? e : std::make_exception_ptr(std::runtime_error("продюсер завершился"));
        ended.cancel();
      });
    // as_tuple turns the cancellation into a returned error code; otherwise operation_aborted
    // would be thrown here and hide the producer's own failure.
    co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
    std::rethrow_exception(failure);
  };
  // The client goes before the loop's coroutines would resume into it.
  return process.run(start, [&] { client.reset(); });
}

}  // namespace velkor::cloud
