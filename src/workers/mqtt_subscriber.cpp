/*
 * Runs one start coroutine inside a WorkerProcess: it checks the settings, makes the client, then
 * the collectors, ties each collector's handler and topics to the client, and from then on only
 * sleeps. Messages never pass through that coroutine; the client calls the registered handlers
 * itself, on its network thread. A switched-off module, a bad address or a client that cannot be
 * made ends the start early without touching the status, while a failure to build the collectors
 * sets it to 1.
 */
#include "workers/mqtt_subscriber.h"

#include <memory>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "field/mqtt_client.h"
#include "field/mqtt_collector.h"
#include "log/logger.h"
#include "settings/settings_repository.h"
#include "workers/worker_frame.h"

namespace velkor::workers {
namespace {

using settings::ConfigKey;
using settings::SettingsRepository;

// An empty string counts as blank too, since the search then finds nothing.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

int run_mqtt_subscriber_collector() {
  log::Logger& logger = log::setup_logger("MQTTSubscriberCollector");
  WorkerProcess process(logger, {"Остановлено по Ctrl+C.", "Ошибка в основном цикле: "});
  // The client goes before the collectors: its network thread calls them.
  std::vector<std::unique_ptr<field::BaseMqttCollector>> collectors;
  std::unique_ptr<field::MqttClient> client;
  // The start coroutine returns no value, so it leaves its result here by reference; it is read
  // once the frame's run has returned.
  int status = 0;

  auto start = [&]() -> awaitable<void> {
    const bool enabled = SettingsRepository::get_bool(ConfigKey::MQTT_ENABLED);
    const std::string address = SettingsRepository::get_str(ConfigKey::MQTT_ADDRESS);
    logger.info("Процесс локального MQTT коллектора запущен.");
    if (!enabled) {
      logger.info("MQTT сбор отключён в конфигурации.");
      co_return;
    }
    if (blank(address)) {
      logger.error("MQTT адрес не задан или пуст.");
      co_return;
    }
    // Exactly as stored: blanks around it make it invalid; no host names.
    if (!is_valid_ip(address)) {
      logger.error("Неправильный MQTT IP: " + address);
      co_return;
    }
    try {
      client = std::make_unique<field::MqttClient>(address, false);
    } catch (const std::exception& e) {
      logger.error(std::string("Ошибка инициализации MQTT-клиента: ") + e.what());
      co_return;
    }

    try {
      collectors = field::discover_collectors();
    } catch (const std::exception& e) {
      logger.error(std::string("Не удалось создать MQTT-коллекторы: ") + e.what());
      status = 1;
      co_return;
    }
    if (collectors.empty()) logger.warning("Не найдено ни одного MQTT-коллектора.");
    for (const auto& owned : collectors) {
      // The raw pointer stays good inside the handlers: the object belongs to the vector, which is
      // not changed after this loop and outlives the client.
      field::BaseMqttCollector* collector = owned.get();
      collector->set_failure_log([collector, &logger](const std::string& text) {
        logger.error(std::string("Ошибка в ") + collector->name() + ": " + text);
      });
      // The handler is registered before the collector's topics are subscribed, so the first
      // message on them already finds it.
      client->register_message_handler(
          [collector, &logger](const std::string& topic, const std::string& payload) {
            // One collector's failure drops the message for it alone.
            try {
              collector->handle(topic, payload);
            } catch (const std::exception& e) {
              logger.error(std::string("Ошибка обработки MQTT-сообщения в ") + collector->name() +
                           " (топик '" + topic + "'): " + e.what());
            }
          });
      for (const std::string& topic : collector->topics()) {
        client->subscribe_topic(topic, 1);
        logger.info(std::string("Subscribed ") + collector->name() + " to '" + topic + "'");
      }
    }

    logger.info("Начинаем прослушивание MQTT-сообщений...");
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Has no exit of its own: returning here would finish the start coroutine as the early exits
    // above do.
    for (;;) {
      tick.expires_after(std::chrono::seconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  };

  const int exit_status = process.run(start, [&] {
    // The client is still null when the start ended before making one.
    if (client) client->stop();
  });
  // A failure reported by the frame wins; otherwise the start's own result counts, so 0 from the
  // frame and 1 from the start gives 1.
  return exit_status != 0 ? exit_status : status;
}

}  // namespace velkor::workers
