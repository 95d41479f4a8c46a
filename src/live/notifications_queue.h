// The queue of operator notifications in Redis database 2, from the miners
// analyzer to the Telegram sender: a sorted set of notification ids
// ("notifications_queue", score = available time minus one millisecond per
// priority step) and one hash per notification ("notification:{id}") with
// "title", "text", "created_time", "available_time" and "priority". Nothing
// expires: a notification stays until it is removed after its send.
//
// Threading: a handler belongs to the executor it was made with and its
// operations must be awaited there (its one Redis client queues them).
// Several processes share the queue; the id counter is atomic on the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/asio.h"
#include "live/redis_client.h"

namespace velkor::live {

// A failed queue operation; the text is the operation's lead-in followed by
// the underlying failure's own text.
class NotificationsQueueError : public std::runtime_error {
 public:
  explicit NotificationsQueueError(const std::string& what) : std::runtime_error(what) {}
};

class RedisNotificationsHandler {
 public:
  // The hash's fields ("title", "text", "created_time", "available_time",
  // "priority") plus "notification_id".
  using Notification = std::map<std::string, std::string>;

  static constexpr int kDatabase = 2;
  static constexpr const char* kQueueKey = "notifications_queue";
  static constexpr const char* kIdCounterKey = "notification_id_counter";
  static constexpr double kPriorityDelta = 0.001;  // seconds of score per priority step

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  explicit RedisNotificationsHandler(asio::any_io_executor executor);
  RedisNotificationsHandler(asio::any_io_executor executor, std::string host, std::uint16_t port,
                            int db = kDatabase);

  // Queues a notification due `delay` seconds from now and returns its id
  // ("1" first). Throws NotificationsQueueError
  // "Ошибка при добавлении уведомления: {e}", also for a delay that is not a
  // finite number (nothing is written then).
  awaitable<std::string> add_notification(std::string title, std::string text, double delay = 0,
                                          std::int64_t priority = 0);
  // Up to `limit` notifications whose score has come, earliest score first
  // (equal scores by id text). Ids whose record is gone are dropped from the
  // queue and do not take a place of the limit. Throws
  // NotificationsQueueError "Ошибка при получении готовых уведомлений: {e}".
  awaitable<std::vector<Notification>> get_ready_notifications(std::size_t limit = 10);
  // Every queued notification whatever its score, in the same order; ids
  // whose record is gone are dropped. Throws NotificationsQueueError
  // "Ошибка при получении уведомлений: {e}".
  awaitable<std::vector<Notification>> get_all_notifications();
  // Takes the id out of the queue and deletes its record; true when the id
  // was queued. Throws NotificationsQueueError
  // "Ошибка при удалении уведомления {id}: {e}".
  awaitable<bool> remove_notification(std::string notification_id);

 private:
  // The records of `ids` in their order; ids whose record is gone are
  // dropped from the queue.
  awaitable<std::vector<Notification>> read_notifications(std::vector<std::string> ids);

  RedisClient client_;
};

}  // namespace velkor::live
