/*
 * Runs the telemetry loops: each cycle gathers data and the cloud login, seals each item with
 * jwe_, wraps the token with envelope(), awaits the client's send and then pauses. The heartbeat
 * makes one message per cycle, while the miner and sensor loops first read a whole set from Redis
 * and send its items one after another. Sending in turn also keeps a producer's jwe_ to one call
 * at a time. A failed Redis read costs that cycle and a failed item only itself, because both are
 * caught and logged inside the loop.
 */
#include "cloud/producers.h"

#include <chrono>

#include "cloud/jwe.h"
#include "core/clock.h"
#include "core/version.h"
#include "live/miners_store.h"
#include "miners/model.h"

namespace velkor::cloud {
namespace {

using nlohmann::ordered_json;

// Suspends only the calling coroutine: the timer runs on that coroutine's own executor, so other
// tasks of the event loop go on meanwhile.
awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whole seconds, rounded down: 12.9 s since the epoch gives 12.
std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

// The names of what is missing, out of those given, joined by ", ".
std::string missing_fields(const std::vector<std::pair<const char*, const std::string*>>& fields) {
  std::string out;
  // The separator depends on what out already holds, so with user and password both empty the
  // result is "kafka_user, kafka_password", without a leading comma. An empty result means nothing
  // is missing.
  for (const auto& [name, value] : fields)
    if (value->empty()) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

}  // namespace

awaitable<void> StatsProducerAgent::run(KafkaProducerClient& client) {
  log::Logger& logger = log::setup_logger("stats_agent");
  for (;;) {
    try {
      const CloudCredentials cloud = read_credentials();
      const std::string ip = get_local_ip();
      const std::string version = kVersion;
      const std::string missing = missing_fields({{"kafka_user", &cloud.user},
                                                  {"kafka_password", &cloud.password},
                                                  {"agent_ip", &ip},
                                                  {"version", &version}});
      if (!missing.empty()) {
        logger.warning("[AGENT-KAFKA-SKIP] Пропуск отправки: отсутствуют поля: " + missing);
      } else {
        const ordered_json payload = {{"agent_id", cloud.user},
                                      {"ip", ip},
                                      {"firmware_version", version},
                                      {"last_activity_timestamp", unix_now()}};
        const std::string token = jwe_.encrypt(payload.dump(), cloud.password);
        co_await client.send(topic(), "message",
                             envelope(cloud.user, token, EnvelopeStyle::kSpacedUtf8));
        logger.info("[AGENT-KAFKA-SEND] Отправлено: agent='" + cloud.user +
                    "', token_len=" + std::to_string(token.size()));
      }
    } catch (const std::exception&) {
      logger.exception("Ошибка при чтении/отправке данных");
    }
    // Stands outside the try block, so a failed cycle waits as long as a good one instead of
    // retrying at once; C++ also forbids co_await inside a handler.
    co_await pause(agent_pause());
  }
}

awaitable<void> StatsMinersProducer::run(KafkaProducerClient& client) {
  log::Logger& logger = log::setup_logger("stats_miners");
  live::RedisMinersHandler store(co_await asio::this_coro::executor);
  for (;;) {
    // The texts, and the miners in the order of their addresses; each
    // record is read again when its turn comes and its text let go, rather
    // than the farm's records all held while they are sent one by one.
    std::vector<std::string> texts;
    // Each entry pairs an address with the index of its text in texts, so texts must keep its size
    // and order until the sending loop ends.
    std::vector<live::RedisMinersHandler::MinerText> order;
    // Tells a failed read from an empty store, since both leave order empty.
    bool read = false;
    try {
      texts = co_await store.get_all_miners_texts();
      order = live::RedisMinersHandler::miners_by_address(texts);
      read = true;
    } catch (const std::exception&) {
      logger.exception("Ошибка при чтении данных майнеров из Redis");
    }
    if (read) {
      // Read once per cycle, so all tokens of a cycle share one user and password; a change made
      // during the sending counts from the next cycle.
      const CloudCredentials cloud = read_credentials();
      const std::string missing =
          missing_fields({{"kafka_user", &cloud.user}, {"kafka_password", &cloud.password}});
      // With no miners there is nothing to skip, so a missing login is not logged; the else branch
      // then loops over nothing and seals nothing.
      if (!missing.empty() && !order.empty()) {
        logger.warning("[MINERS-KAFKA-SKIP] Пропуск отправки: отсутствуют поля: " + missing);
      } else {
        for (const auto& [ip, at] : order) {
          try {
            const miners::MinerDataModel record =
                live::RedisMinersHandler::read_miner_data(texts[at]);
            // Swapping with a temporary gives up the text's memory, which clear() need not do. The
            // emptied string keeps its slot, so the remaining indexes stay valid.
            std::string().swap(texts[at]);
            const std::string token =
                jwe_.encrypt(miners::serialize_miner_data(record), cloud.password);
            co_await client.send(topic(), ip,
                                 envelope(cloud.user, token, EnvelopeStyle::kSpacedAscii));
          } catch (const std::exception&) {
            logger.exception("Ошибка при обработке майнера " + ip);
          }
        }
      }
    }
    co_await pause(miners_pause());
  }
}

awaitable<void> SensorsProducer::run(KafkaProducerClient& client) {
  log::Logger& logger = log::setup_logger(kind_.logger);
  live::RedisSensorsHandler store;
  for (;;) {
    std::map<std::int64_t, live::SensorCurrent> values;
    bool read = false;
    try {
      values = co_await store.get_all_current(kind_.type);
      read = true;
    } catch (const std::exception&) {
      logger.exception(kind_.read_fail);
    }
    if (read) {
      const CloudCredentials cloud = read_credentials();
      const std::string missing =
          missing_fields({{"kafka_user", &cloud.user}, {"kafka_password", &cloud.password}});
      if (!missing.empty() && !values.empty()) {
        logger.warning(std::string(kind_.tag) +
                       " Пропуск отправки: отсутствуют поля: " + missing);
      } else {
        for (const auto& [sid, current] : values) {
          // Both readings start as null, which fixes the field order and lets the warning below
          // show what is absent: sensor 7 with a timestamp but no value is logged with
          // "value":null and not sent.
          ordered_json payload = {{"id", sid}, {"timestamp", nullptr}, {"value", nullptr}};
          if (current.timestamp) payload["timestamp"] = *current.timestamp;
          if (current.value) payload["value"] = *current.value;
          if (!current.timestamp || !current.value) {
            logger.warning("Пропуск сенсора id=" + std::to_string(sid) + ": неполные данные " +
                           payload.dump());
            continue;
          }
          try {
            const std::string token = jwe_.encrypt(payload.dump(), cloud.password);
            co_await client.send(topic(), "message",
                                 envelope(cloud.user, token, EnvelopeStyle::kCompactAscii));
            logger.info(std::string(kind_.tag) + " Отправлено для sensor_id=" +
                        std::to_string(sid) + ": agent='" + cloud.user +
                        "', token_len=" + std::to_string(token.size()));
          } catch (const std::exception&) {
            logger.exception("Ошибка при обработке sensor_id=" + std::to_string(sid));
          }
        }
      }
    }
    co_await pause(sensors_pause());
  }
}

// The values fill Kind by position, so their order must follow its fields. Kind keeps bare
// pointers, which suits string literals because they last as long as the program.
StatsTempSensorsProducer::StatsTempSensorsProducer()
    : SensorsProducer({live::SensorType::TEMPERATURE, "stats.sensors.temp", "[TEMP]",
                       "stats_temp_sensors", "Ошибка при чтении температурных сенсоров из Redis"}) {}

StatsHumiditySensorsProducer::StatsHumiditySensorsProducer()
    : SensorsProducer({live::SensorType::HUMIDITY, "stats.sensors.humidity", "[HUMIDITY]",
                       "stats_humidity_sensors", "Ошибка при чтении сенсоров влажности из Redis"}) {}

}  // namespace velkor::cloud
