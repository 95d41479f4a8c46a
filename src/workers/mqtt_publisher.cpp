#include "workers/mqtt_publisher.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "field/mqtt_client.h"
#include "live/mqtt_outbox.h"
#include "log/logger.h"
#include "settings/settings_repository.h"
#include "workers/worker_frame.h"

namespace velkor::workers {
namespace {

using settings::ConfigKey;
using settings::SettingsRepository;
using Job = live::RedisMqttSendsHandler::Job;

constexpr const char* kBlanks = " \t\n\r\v\f";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The broker's answers to one pass's publications. Filled on the client's
// network thread; the pass waits on `answered` on the event loop.
struct PassAnswers {
  explicit PassAnswers(asio::any_io_executor executor, std::size_t jobs)
      : executor(executor), answered(executor), acknowledged(jobs) {}

  // From the network thread: records the answer and wakes the pass once
  // every publication has one.
  void answer(std::size_t index, bool ok, const std::shared_ptr<PassAnswers>& self) {
    std::lock_guard lock(mutex);
    acknowledged[index] = ok;
    if (--awaiting == 0 && all_sent && !closed)
      asio::post(executor, [self] { self->answered.cancel(); });
  }

  asio::any_io_executor executor;
  asio::steady_timer answered;  // touched on the event loop only
  std::mutex mutex;
  std::vector<std::optional<bool>> acknowledged;  // nothing while unanswered
  std::size_t awaiting = 0;
  bool all_sent = false;
  bool closed = false;  // the pass is over: nobody waits any more
};

// Marks the pass over when it ends, also when its coroutine is destroyed
// with the event loop.
struct ClosePass {
  std::shared_ptr<PassAnswers> answers;
  ~ClosePass() {
    std::lock_guard lock(answers->mutex);
    answers->closed = true;
  }
};

awaitable<void> publish_pass(field::MqttClient& client, live::RedisMqttSendsHandler& outbox,
                             log::Logger& logger, std::size_t batch_size,
                             std::chrono::milliseconds ack_limit) {
  std::vector<Job> jobs = co_await outbox.get_ready_jobs(batch_size);
  if (jobs.empty()) co_return;
  auto answers = std::make_shared<PassAnswers>(co_await asio::this_coro::executor, jobs.size());
  ClosePass close{answers};

  // The whole batch goes out before any answer is awaited, in outbox order
  // on the one connection, so the broker receives it in that order.
  std::vector<bool> refused(jobs.size(), false);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    {
      std::lock_guard lock(answers->mutex);
      ++answers->awaiting;
    }
    const auto topic = job.find("topic");
    const auto message = job.find("message");
    // A record without them cannot be sent; it stays, and the jobs behind
    // it go on.
    const bool accepted =
        topic != job.end() && message != job.end() &&
        client.publish_acknowledged(topic->second, message->second,
                                    [answers, i](bool ok) { answers->answer(i, ok, answers); });
    if (!accepted) {
      {
        std::lock_guard lock(answers->mutex);
        --answers->awaiting;
      }
      refused[i] = true;
      logger.error("Publish failed for job " + job.at("job_id"));
    }
  }
  bool wait = false;
  {
    std::lock_guard lock(answers->mutex);
    answers->all_sent = true;
    wait = answers->awaiting > 0;
  }
  if (wait) {
    // Ends at the last answer (the timer is cancelled) or at the limit.
    answers->answered.expires_after(ack_limit);
    boost::system::error_code ignored;
    co_await answers->answered.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  std::vector<std::optional<bool>> outcome;
  {
    std::lock_guard lock(answers->mutex);
    outcome = answers->acknowledged;
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    const std::string& job_id = job.at("job_id");
    if (refused[i]) continue;  // logged as it was refused
    // Not acknowledged (the connection lost, a failure reason) or no answer
    // within the limit: the broker may or may not have it, so it stays.
    if (!outcome[i] || !*outcome[i]) {
      logger.error("Publish failed for job " + job_id);
      continue;
    }
    logger.info("Published job " + job_id + " \u2192 " + job.at("topic") + ": " +
                job.at("message"));
    co_await outbox.remove_job(job_id);
  }
}

}  // namespace

int run_mqtt_publisher_collector(double poll_interval, std::size_t batch_size,
                                 MqttPublisherOptions options) {
  log::Logger& logger = log::setup_logger("MQTTPublisherCollector");
  WorkerProcess process(logger,
                        {"Остановлено по Ctrl+C.", "Критическая ошибка в процессе публикации: "});
  // Made after the frame, so they go before its event loop: the outbox's
  // connection and the client's pending handlers belong to that loop.
  std::unique_ptr<field::MqttClient> client;
  std::unique_ptr<live::RedisMqttSendsHandler> outbox;

  auto start = [&]() -> awaitable<void> {
    const bool enabled = SettingsRepository::get_bool(ConfigKey::MQTT_ENABLED);
    const std::string address = SettingsRepository::get_str(ConfigKey::MQTT_ADDRESS);
    logger.info("Запуск процесса MQTT Publisher Collector.");
    if (!enabled) {
      logger.info("MQTT публикация отключена в конфигурации.");
      co_return;
    }
    const std::string broker = trimmed(address);
    if (broker.empty()) {
      logger.error("MQTT адрес не задан или пуст.");
      co_return;
    }
    // An address literal only: no host names.
    if (!is_valid_ip(broker)) {
      logger.error("Неправильный MQTT IP: " + address);
      co_return;
    }
    try {
      client = std::make_unique<field::MqttClient>(broker, false);
    } catch (const std::exception& e) {
      logger.error(std::string("Ошибка инициализации MQTT-клиента: ") + e.what());
      co_return;
    }
    outbox = std::make_unique<live::RedisMqttSendsHandler>(co_await asio::this_coro::executor);

    logger.info("Начало публикации в MQTT...");
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(poll_interval));
    for (;;) {
      try {
        co_await publish_pass(*client, *outbox, logger, batch_size, options.ack_limit);
      } catch (const std::exception& e) {
        logger.error(std::string("Error in publisher loop: ") + e.what());
      }
      tick.expires_after(interval);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };

  return process.run(start, [&] {
    if (client) client->stop();
  });
}

}  // namespace velkor::workers
