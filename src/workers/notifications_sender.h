// The Telegram notification sender: the worker process that polls the
// notification queue, sends every due notification as one plain-text message
// through the Bot API method sendMessage and removes each one the API
// accepted. A notification that could not be sent stays queued and is tried
// again at the next poll, without limit. The bot token never appears in a
// failure text or a log line.
//
// Threading: the poll loop and the queue run on one event loop (one thread);
// each blocking HTTPS request runs on a thread of the sender's own pool, so a
// slow Bot API holds a send slot but never the loop. send_message_telegram
// itself is blocking and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/asio.h"
#include "live/notifications_queue.h"
#include "log/logger.h"
#include "workers/jobs_executor.h"

namespace velkor::workers {

// Pause after each poll.
inline constexpr std::chrono::seconds NOTIFICATIONS_CHECK_INTERVAL{30};
// Pause after each send attempt, taken while the send still holds its slot.
inline constexpr std::chrono::seconds SEND_DELAY_SECONDS{1};
// Sends in progress at the same time.
inline constexpr std::size_t MAX_CONCURRENT_TASKS = 10;
// Notifications taken per poll.
inline constexpr std::size_t kNotificationsPerPoll = 10;
// Internal: the pause after each poll in seconds (fractions allowed) instead
// of NOTIFICATIONS_CHECK_INTERVAL; for tests and demonstrations.
inline constexpr const char* kCheckIntervalVar = "VELKOR_NOTIFICATIONS_CHECK_INTERVAL";

// A send that failed: no connection, a time limit passed, an error status,
// an answer that is not JSON. The text is "Ошибка при отправке сообщения: "
// and the cause, with the bot token masked wherever it occurred.
class TelegramSendError : public std::runtime_error {
 public:
  explicit TelegramSendError(const std::string& what) : std::runtime_error(what) {}
};

// Time limits of one request: a Bot API that accepts a connection and never
// answers must not hold a send slot for ever.
struct TelegramLimits {
  std::chrono::milliseconds total{30000};
  std::chrono::milliseconds connect{10000};
};

// POSTs the form {chat_id, text} to {VELKOR_TELEGRAM_API_URL}/bot{token}/
// sendMessage and returns the answer's "ok" (false when missing). Blocking.
// Throws TelegramSendError.
bool send_message_telegram(const std::string& text, const std::string& token,
                           const std::string& chat_id, TelegramLimits limits = {});

// A setting is usable when present and not blank.
bool is_valid_telegram_setting(const std::optional<std::string>& value);

// "{title}\n\n{text}"; a missing title or text counts as empty.
std::string notification_message(const live::RedisNotificationsHandler::Notification& n);

struct NotificationsSenderOptions {
  std::chrono::milliseconds check_interval = NOTIFICATIONS_CHECK_INTERVAL;
  TelegramLimits limits{};
  // Stop after this many polls; none polls for ever. Lets tests end the loop
  // with no work left on the event loop.
  std::optional<int> polls;
};

// What one process's sends share. The pool runs the blocking requests.
struct NotificationsSenderContext {
  log::Logger& logger;
  asio::thread_pool& pool;
  JobSlots& slots;
  std::string token;
  std::string chat_id;
  NotificationsSenderOptions options{};
};

// One notification: send, then remove it when the API accepted it; holds a
// slot until SEND_DELAY_SECONDS after the attempt. Never throws for a failed
// send or removal; those are logged and the notification stays queued.
awaitable<void> process_notification(live::RedisNotificationsHandler::Notification notification,
                                     live::RedisNotificationsHandler& queue,
                                     NotificationsSenderContext& context);

// The poll loop: every check_interval takes up to kNotificationsPerPoll due
// notifications, oldest first, and sends them side by side.
awaitable<void> notifications_collector(NotificationsSenderContext& context);

// Entry routine of the "NotificationsCollector" process; returns its exit
// status (1 at once when the token or the chat id is not set).
int run_notifications_collector_process();

}  // namespace velkor::workers
