/*
 * Keeps notifications in Redis as a record plus an entry in a sorted set scored by due time.
 * Adding writes both, the readers take ids from the set and then fetch their records, and removal
 * deletes both. Reading leaves the queue as it was apart from orphaned ids, so a sender has to
 * call remove_notification after a send or the same notification comes back. The public operations
 * share one client and turn any std::exception into NotificationsQueueError with their own
 * lead-in.
 */
#include "live/notifications_queue.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/clock.h"
#include "core/env.h"
#include "live/queued_records.h"
#include "core/number_text.h"

namespace velkor::live {

namespace {

std::string notification_key(const std::string& notification_id) {
  return "notification:" + notification_id;
}

// Whole seconds and the fraction apart: the clock's count of nanoseconds
// does not fit a double exactly, and rounding it first would show in the
// shortest text.
double epoch_seconds() {
  const auto since = clock::now().time_since_epoch();
  // Rounding down keeps the remainder from being negative: 2000.5 s becomes 2000 whole seconds and
  // 500000000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

// The ids stay in reply order, so notifications come out in the order of their scores.
std::vector<std::string> strings_of(const Reply& reply) {
  std::vector<std::string> out;
  for (const Reply& item : reply.as_array()) out.push_back(item.as_string());
  return out;
}

}  // namespace

RedisNotificationsHandler::RedisNotificationsHandler(asio::any_io_executor executor)
    : client_(executor, env::redis_host(), env::redis_port(), kDatabase) {}

RedisNotificationsHandler::RedisNotificationsHandler(asio::any_io_executor executor,
                                                     std::string host, std::uint16_t port, int db)
    : client_(executor, std::move(host), port, db) {}

awaitable<std::string> RedisNotificationsHandler::add_notification(std::string title,
                                                                   std::string text, double delay,
                                                                   std::int64_t priority) {
  // Declared outside the try block because it is returned after it.
  std::string notification_id;
  try {
    // Thrown inside the try block on purpose of the wrapping below: the caller receives
    // NotificationsQueueError, not std::invalid_argument. It comes before INCR, so no id is used
    // up.
    if (!std::isfinite(delay)) throw std::invalid_argument("задержка должна быть числом");
    const double now = epoch_seconds();
    const double available = now + delay;
    // A higher priority lowers the score and a negative one raises it. With now 2000, delay 0 and
    // priority -3000, the score is 2003 while available_time stays 2000, so the notification is
    // handed out three seconds after that time.
    const double score = available - static_cast<double>(priority) * kPriorityDelta;

    RedisClient::Command next_id{"INCR", kIdCounterKey};
    Reply id = co_await client_.command(std::move(next_id));
    notification_id = std::to_string(id.as_int());

    // The record first, then the queue entry: a reader never finds an id
    // whose record is still being written.
    RedisClient::Command write{"HSET",           notification_key(notification_id),
                               "title",          std::move(title),
                               "text",           std::move(text),
                               "created_time",   number_text(now),
                               "available_time", number_text(available),
                               "priority",       std::to_string(priority)};
    co_await client_.command(std::move(write));
    RedisClient::Command enqueue{"ZADD", kQueueKey, number_text(score), notification_id};
    co_await client_.command(std::move(enqueue));
  } catch (const std::exception& e) {
    throw NotificationsQueueError(std::string("Ошибка при добавлении уведомления: ") + e.what());
  }
  co_return notification_id;
}

awaitable<std::vector<RedisNotificationsHandler::Notification>>
RedisNotificationsHandler::read_notifications(std::vector<std::string> ids) {
  // Does no wrapping of its own; a failure here passes to the calling reader, which adds its
  // lead-in.
  co_return co_await read_queued_records(client_, kQueueKey, ids, notification_key,
                                         "notification_id");
}

awaitable<std::vector<RedisNotificationsHandler::Notification>>
RedisNotificationsHandler::get_ready_notifications(std::size_t limit) {
  std::vector<Notification> ready;
  try {
    // One cutoff for the whole call, so the offsets of later ranges refer to the same set of due
    // scores.
    const std::string now = number_text(epoch_seconds());
    // Orphaned ids are removed as they are met, so the next batch starts
    // right after the records already taken.
    while (ready.size() < limit) {
      // The count still missing after orphans were dropped. With limit 5 and one orphan among the
      // first 5 ids, 4 records are taken and the next range asks for 1 from offset 4.
      const std::size_t wanted = limit - ready.size();
      RedisClient::Command range{
          "ZRANGEBYSCORE",       kQueueKey, "-inf", now, "LIMIT", std::to_string(ready.size()),
          std::to_string(wanted)};
      Reply reply = co_await client_.command(std::move(range));
      std::vector<std::string> ids = strings_of(reply);
      const std::size_t got = ids.size();
      std::vector<Notification> batch = co_await read_notifications(std::move(ids));
      for (Notification& notification : batch) ready.push_back(std::move(notification));
      // Fewer ids than asked for means the due part of the queue is exhausted. The test uses the
      // id count because a batch can be short merely from orphans.
      if (got < wanted) break;
    }
  } catch (const std::exception& e) {
    // Records gathered in earlier rounds are discarded with the exception, but they are still
    // queued and a later call returns them.
    throw NotificationsQueueError(std::string("Ошибка при получении готовых уведомлений: ") +
                                  e.what());
  }
  co_return ready;
}

awaitable<std::vector<RedisNotificationsHandler::Notification>>
RedisNotificationsHandler::get_all_notifications() {
  std::vector<Notification> all;
  try {
    // Ranks 0 to -1 cover the whole set, so notifications that are not yet due are included; an
    // empty queue gives an empty result.
    RedisClient::Command range{"ZRANGE", kQueueKey, "0", "-1"};
    Reply reply = co_await client_.command(std::move(range));
    std::vector<std::string> ids = strings_of(reply);
    all = co_await read_notifications(std::move(ids));
  } catch (const std::exception& e) {
    throw NotificationsQueueError(std::string("Ошибка при получении уведомлений: ") + e.what());
  }
  co_return all;
}

awaitable<bool> RedisNotificationsHandler::remove_notification(std::string notification_id) {
  bool removed = false;
  try {
    std::vector<RedisClient::Command> commands;
    // The id is copied into both commands, not moved, because the error text below needs it too.
    commands.push_back({"ZREM", kQueueKey, notification_id});
    commands.push_back({"DEL", notification_key(notification_id)});
    std::vector<Reply> replies = co_await client_.pipeline(std::move(commands));
    // Replies follow the order of the commands, so the front one is ZREM's count of removed
    // members. Removing the same id a second time gives 0 and answers false without an error.
    removed = replies.front().as_int() == 1;
  } catch (const std::exception& e) {
    throw NotificationsQueueError("Ошибка при удалении уведомления " + notification_id + ": " +
                                  e.what());
  }
  co_return removed;
}

}  // namespace velkor::live
