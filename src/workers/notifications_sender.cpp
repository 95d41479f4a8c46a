#include "workers/notifications_sender.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/curl_library.h"
#include "core/env.h"
#include "core/number_text.h"
#include "settings/settings_repository.h"
#include "workers/worker_frame.h"

namespace velkor::workers {

using Notification = live::RedisNotificationsHandler::Notification;

// ---------------------------------------------------------------------------
// One message

namespace {

// The Bot API answers a few hundred bytes; anything far larger is not it.
constexpr std::size_t kAnswerLimit = 1024 * 1024;
constexpr const char* kTokenMask = "***";

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using CurlText = std::unique_ptr<char, void (*)(void*)>;

std::string escape(const curl::Library& lib, CURL* h, const std::string& value) {
  CurlText escaped(lib.easy_escape(h, value.data(), static_cast<int>(value.size())), lib.free);
  if (!escaped) throw std::runtime_error("curl_easy_escape failed");
  return escaped.get();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never end, hence the
// early return.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The token as written and as it would look percent-encoded, so neither form
// leaves through a failure text (curl may quote the URL either way).
std::string mask_token(std::string text, const std::string& token, const std::string& escaped) {
  replace_all(text, token, kTokenMask);
  // A token "1:a" is escaped to "1%3Aa", which the first pass does not catch. When escaping
  // changes nothing, one pass is enough.
  if (escaped != token) replace_all(text, escaped, kTokenMask);
  return text;
}

// The flag keeps the reason for an aborted transfer, which curl itself reports only as a general
// write error.
struct CappedBody {
  std::string text;
  bool overflow = false;
};

// Curl may deliver one answer in several pieces, so they add up across calls. The size is checked
// before appending, which keeps the text at or below the limit; returning anything but the full
// piece size makes curl stop.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  std::size_t n = size * count;
  if (body->text.size() + n > kAnswerLimit) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

// The answer's "ok". A failure is thrown with the token still in its text;
// the caller masks it.
bool post_message(const curl::Library& lib, CURL* h, const std::string& url,
                  const std::string& form, TelegramLimits limits) {
  char error_text[CURL_ERROR_SIZE] = {0};
  CappedBody body;
  // No "Expect: 100-continue" for a long message: it costs a round trip, or
  // a second's wait with a server that does not answer it.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      lib.slist_append(nullptr, "Expect:"), lib.slist_free_all);
  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(h, CURLOPT_POST, 1L);
  lib.easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode rc = lib.easy_perform(h);
  if (body.overflow)
    throw std::runtime_error("the answer of " + url + " is larger than " +
                             std::to_string(kAnswerLimit) + " bytes");
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : lib.easy_strerror(rc);
    throw std::runtime_error(detail + " (" + url + ")");
  }
  long status = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400)
    throw std::runtime_error("HTTP status " + std::to_string(status) + " for url: " + url);
  nlohmann::json answer = nlohmann::json::parse(body.text, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error("the answer of " + url + " is not JSON");
  if (!answer.is_object())
    throw std::runtime_error("the answer of " + url + " is not a JSON object");
  auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

bool send_message_telegram(const std::string& text, const std::string& token,
                           const std::string& chat_id, TelegramLimits limits) {
  std::string escaped_token = token;
  try {
    const auto& lib = curl::library();
    CurlHandle curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    escaped_token = escape(lib, curl.get(), token);
    std::string base = env::telegram_api_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/bot" + token + "/sendMessage";
    const std::string form =
        "chat_id=" + escape(lib, curl.get(), chat_id) + "&text=" + escape(lib, curl.get(), text);
    return post_message(lib, curl.get(), url, form, limits);
  } catch (const std::exception& e) {
    throw TelegramSendError("Ошибка при отправке сообщения: " +
                            mask_token(e.what(), token, escaped_token));
  }
}

// Only tests the value: one with blanks around it passes and is used with them.
bool is_valid_telegram_setting(const std::optional<std::string>& value) {
  if (!value) return false;
  return value->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// A missing field counts as empty while the blank line stays: title "A" without a text gives "A"
// and two line breaks.
std::string notification_message(const Notification& n) {
  auto field = [&n](const char* name) {
    auto it = n.find(name);
    return it == n.end() ? std::string() : it->second;
  };
  return field("title") + "\n\n" + field("text");
}

// ---------------------------------------------------------------------------
// The loop

namespace {

std::string field(const Notification& n, const char* name) {
  auto it = n.find(name);
  return it == n.end() ? std::string() : it->second;
}

// "30" for whole seconds, the shortest decimal otherwise ("0.5").
std::string seconds_text(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return std::to_string(interval.count() / 1000);
  return number_text(static_cast<double>(interval.count()) / 1000.0);
}

// Runs the blocking send on the pool and resumes on the caller's executor.
awaitable<bool> send_on_pool(asio::thread_pool& pool, std::string message, std::string token,
                             std::string chat_id, TelegramLimits limits) {
  // A named local: g++ 12 mishandles a capturing lambda temporary inside a
  // co_await expression.
  auto task = [message = std::move(message), token = std::move(token), chat_id = std::move(chat_id),
               limits]() -> awaitable<bool> {
    co_return send_message_telegram(message, token, chat_id, limits);
  };
  // The coroutine waits here while the request holds a pool thread, so the event loop stays free.
  // An exception from the send is rethrown at this point, in the waiting coroutine.
  co_return co_await asio::co_spawn(pool, std::move(task), use_awaitable);
}

// Sends every notification side by side and returns when the last has ended.
awaitable<void> send_all(std::vector<Notification> notifications,
                         live::RedisNotificationsHandler& queue,
                         NotificationsSenderContext& context) {
  auto executor = co_await asio::this_coro::executor;
  // Counts the whole batch before the first start, so an early finisher cannot bring it to zero
  // while others are still to be started. An empty batch skips the wait.
  std::size_t running = notifications.size();
  // An expiry at the end of time means only the last finisher can end the wait, not the clock.
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  for (Notification& n : notifications) {
    // The completion handler ignores the exception and just counts, so one failed notification
    // neither stops the others nor leaves the batch waiting.
    asio::co_spawn(executor, process_notification(std::move(n), queue, context),
                   [&running, &all_ended](std::exception_ptr) {
                     // An expiry in the past also releases a wait that has
                     // not started yet.
                     if (--running == 0)
                       all_ended.expires_at(asio::steady_timer::time_point::min());
                   });
  }
  // Never leave while a send still refers to this frame's queue and context.
  while (running > 0) {
    boost::system::error_code ec;
    // The error code is dropped because the count decides: a wait that ends for another reason is
    // simply started again.
    co_await all_ended.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

// The notification is taken by value because the coroutine outlives the loop step that started it.
// Errors derived from std::exception during sending or removal are logged here and go no further.
awaitable<void> process_notification(Notification notification,
                                     live::RedisNotificationsHandler& queue,
                                     NotificationsSenderContext& context) {
  log::Logger& logger = context.logger;
  // Held until the coroutine ends, the closing pause included, so the slots limit the sending rate
  // as well as the number of requests at once.
  JobSlots::Slot slot = co_await context.slots.acquire();
  const std::string id = field(notification, "notification_id");
  try {
    bool sent = co_await send_on_pool(context.pool, notification_message(notification),
                                      context.token, context.chat_id, context.options.limits);
    if (sent) {
      logger.info("Уведомление " + id + " успешно отправлено.");
      if (co_await queue.remove_notification(id))
        logger.info("Уведомление " + id + " удалено из очереди.");
      else
        logger.error("Не удалось удалить уведомление " + id + " из очереди.");
    } else {
      logger.error("Не удалось отправить уведомление " + id + ".");
    }
  } catch (const std::exception& e) {
    // A failed removal lands here too: the notification is sent again at the
    // next poll.
    logger.error("Ошибка при отправке уведомления " + id + ": " + e.what());
  }
  // Stands outside the try block, so a failed send is followed by the same pause as a successful
  // one.
  asio::steady_timer pause(co_await asio::this_coro::executor, SEND_DELAY_SECONDS);
  co_await pause.async_wait(use_awaitable);
}

awaitable<void> notifications_collector(NotificationsSenderContext& context) {
  auto executor = co_await asio::this_coro::executor;
  live::RedisNotificationsHandler queue(executor);
  const std::string waiting =
      "Ожидание " + seconds_text(context.options.check_interval) + " секунд до следующей проверки.";
  asio::steady_timer pause(executor);
  // Without a poll count the loop runs until the process is stopped; a count of 2 gives two polls,
  // each followed by the pause.
  for (int poll = 0; !context.options.polls || poll < *context.options.polls; ++poll) {
    try {
      std::vector<Notification> ready =
          co_await queue.get_ready_notifications(kNotificationsPerPoll);
      if (!ready.empty()) {
        context.logger.info("Найдено " + std::to_string(ready.size()) +
                            " уведомлений, готовых к отправке.");
        // The next poll starts only after the whole batch has ended, so a notification still being
        // sent is not fetched a second time.
        co_await send_all(std::move(ready), queue, context);
      }
    } catch (const std::exception& e) {
      // A failed fetch costs this round only; the loop pauses and polls again.
      context.logger.error(std::string("Ошибка в процессе опроса уведомлений: ") + e.what());
    }
    context.logger.info(waiting);
    // Measured from the end of the batch, so the time between two polls is the sending time plus
    // the interval.
    pause.expires_after(context.options.check_interval);
    co_await pause.async_wait(use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// Process

namespace {

// Gives the start function something to return when there is nothing to run, as it has to hand
// back an awaitable in every case.
awaitable<void> nothing() {
  co_return;
}

// An unset or empty variable gives the default interval. The whole text must be a number: "0.5"
// gives 500 ms, while "30s" throws because of the letter left over.
std::chrono::milliseconds check_interval_from_env() {
  std::string text = env::get(kCheckIntervalVar, "");
  if (text.empty()) return NOTIFICATIONS_CHECK_INTERVAL;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // At most a day: a longer pause is a typing error, not a wish.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400)
    throw std::invalid_argument(std::string(kCheckIntervalVar) +
                                " is not a number of seconds above 0: " + text);
  // Rounded, not cut, so a product that lands just below a whole millisecond in floating point
  // does not lose one.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

}  // namespace

int run_notifications_collector_process() {
  log::Logger& logger = log::setup_logger("NotificationsCollector");
  WorkerProcess process(logger, {"Завершение процесса отправки уведомлений в Telegram",
                                 "Критическая ошибка в процессе отправки уведомлений: "});
  // Both settings are checked before anything starts; without them the
  // process ends at once.
  bool configured = false;
  // The order of these three matters: the context refers to the pool and the slots, and being
  // declared last it is destroyed first.
  std::optional<JobSlots> slots;
  std::optional<asio::thread_pool> pool;
  std::optional<NotificationsSenderContext> context;
  // A plain function, not a coroutine: the checks run when it is called, and just the returned
  // awaitable runs later.
  auto start = [&]() -> awaitable<void> {
    std::string token =
        settings::SettingsRepository::get_str(settings::ConfigKey::NOTIFICATIONS_TG_TOKEN);
    std::string chat_id =
        settings::SettingsRepository::get_str(settings::ConfigKey::NOTIFICATIONS_TG_ID);
    if (!is_valid_telegram_setting(token)) {
      logger.warning(
          "Telegram token (NOTIFICATIONS_TG_TOKEN) не задан или пуст. Процесс отправки "
          "уведомлений не будет запущен.");
      return nothing();
    }
    if (!is_valid_telegram_setting(chat_id)) {
      logger.warning(
          "Telegram chat id (NOTIFICATIONS_TG_ID) не задан или пуст. Процесс отправки "
          "уведомлений не будет запущен.");
      return nothing();
    }
    // Set before the interval is read, so from here on the exit status is the one the frame
    // reports.
    configured = true;
    NotificationsSenderOptions options;
    options.check_interval = check_interval_from_env();
    // Slots and pool threads are equal in number, so a notification that holds a slot does not
    // have to queue for a thread.
    slots.emplace(MAX_CONCURRENT_TASKS);
    pool.emplace(MAX_CONCURRENT_TASKS);
    context.emplace(NotificationsSenderContext{logger, *pool, *slots, std::move(token),
                                               std::move(chat_id), options});
    return notifications_collector(*context);
  };
  int status = process.run(start, [&] {
    // A request still running would resume into the stopped loop; it ends
    // within its time limit.
    if (pool) {
      // Stopping drops work that has not begun; joining then waits for the requests already
      // running. Without valid settings there is no pool.
      pool->stop();
      pool->join();
    }
  });
  // Missing settings end the process with 1, even though the frame itself ran an empty start
  // without an error.
  return configured ? status : 1;
}

}  // namespace velkor::workers
