// The notification queue against a real redis-server: the stored record and
// its ids, due order by time and priority, the reader's limit, removal, ids
// whose record is gone, and the lead-in of every failure.
#include "live/notifications_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/clock.h"
#include "support/redis_fixture.h"
#include "support/run_sync.h"

namespace velkor::live {
namespace {

using Notification = RedisNotificationsHandler::Notification;
using velkor::testing::run_sync;

// The fraction .25 is exact in binary, so the stored times can be compared as text and the scores
// as doubles without a tolerance.
constexpr double kStart = 1734180123.25;  // seconds since the epoch

// The clock is set by hand instead of running, so a score depends on nothing but the last
// set_time, the delay and the priority. A test that needs two different times has to move the
// clock itself.
class NotificationsQueueTest : public velkor::testing::RedisFixture {
 protected:
  NotificationsQueueTest() : RedisFixture(RedisNotificationsHandler::kDatabase) {}
  void SetUp() override { set_time(kStart); }

  // With the defaults the score is simply the time last set, which makes the notification due at
  // once.
  std::string add(const std::string& title, double delay = 0, std::int64_t priority = 0) {
    return run(queue_.add_notification(title, "text of " + title, delay, priority));
  }
  // Reads the sorted set directly in score order. Going through the handler would change what is
  // being checked, because its readers drop ids that have no record.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    const Reply queued = redis({"ZRANGE", "notifications_queue", "0", "-1"});
    for (const Reply& id : queued.as_array()) out.push_back(id.as_string());
    return out;
  }
  // The id is not a field of the stored hash; the handler adds it to what it returns, and at()
  // throws if it is absent.
  static std::vector<std::string> ids(const std::vector<Notification>& notifications) {
    std::vector<std::string> out;
    for (const Notification& n : notifications) out.push_back(n.at("notification_id"));
    return out;
  }

  RedisNotificationsHandler queue_{io_.get_executor(), server_.host(), server_.port()};
};

TEST_F(NotificationsQueueTest, AddedNotificationIsStoredAndQueuedWithoutExpiry) {
  // The delay moves available_time to 1734180123.25 + 10.5 = 1734180133.75. The priority leaves
  // that field alone and lowers the score by 3 * 0.001.
  EXPECT_EQ(run(queue_.add_notification("Новая ошибка майнера", "http://10.0.0.7: сбой", 10.5, 3)),
            "1");
  EXPECT_EQ(add("second"), "2");

  auto fields = redis({"HGETALL", "notification:1"}).as_array();
  Notification stored;
  // HGETALL answers with a flat list of name, value, name, value, hence the step of two.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    stored[fields[i].as_string()] = fields[i + 1].as_string();
  const Notification expected{{"title", "Новая ошибка майнера"},
                              {"text", "http://10.0.0.7: сбой"},
                              {"created_time", "1734180123.25"},
                              {"available_time", "1734180133.75"},
                              {"priority", "3"}};
  EXPECT_EQ(stored, expected);
  // Compared exactly, so the score has to come back from Redis's text form as the same double.
  EXPECT_EQ(std::stod(redis({"ZSCORE", "notifications_queue", "1"}).as_string()),
            (kStart + 10.5) - 3 * 0.001);
  // TTL gives -1 for a key without expiry and -2 for a missing key, so this also shows that the
  // key exists.
  EXPECT_EQ(redis({"TTL", "notification:1"}).as_int(), -1);
  EXPECT_EQ(redis({"TTL", "notifications_queue"}).as_int(), -1);
  EXPECT_EQ(redis({"GET", "notification_id_counter"}).as_string(), "2");

  Notification listed = expected;
  listed["notification_id"] = "1";
  auto all = run(queue_.get_all_notifications());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], listed);  // the one without delay is due first
  EXPECT_EQ(all[0].at("notification_id"), "2");
}

// Relative to kStart the scores are 0 for plain, 0.002 - 5 * 0.001 = -0.003 for urgent and 0.002 +
// 60 = 60.002 for later. Urgent therefore comes first although it was added second.
TEST_F(NotificationsQueueTest, DueOrderFollowsPriorityAndDelay) {
  const std::string plain = add("plain");
  set_time(kStart + 0.002);
  const std::string urgent = add("urgent", 0, 5);  // 3 ms ahead of plain
  const std::string later = add("later", 60);

  EXPECT_EQ(ids(run(queue_.get_ready_notifications())), (std::vector<std::string>{urgent, plain}));

  set_time(kStart + 60.0);  // 2 ms short of "later"
  EXPECT_EQ(ids(run(queue_.get_ready_notifications())), (std::vector<std::string>{urgent, plain}));
  set_time(kStart + 60.01);
  EXPECT_EQ(ids(run(queue_.get_ready_notifications())),
            (std::vector<std::string>{urgent, plain, later}));
  // Reading takes nothing away.
  EXPECT_EQ(queued_ids().size(), 3u);
}

TEST_F(NotificationsQueueTest, LimitTakesTheOldestDue) {
  // The clock stays at kStart + 7 after the loop, so all fifteen are due, while the one added next
  // is due at kStart + 37.
  for (int i = 0; i < 15; ++i) {
    set_time(kStart + i * 0.5);
    add("n" + std::to_string(i + 1));
  }
  add("not due yet", 30);
  auto ready = run(queue_.get_ready_notifications());
  EXPECT_EQ(ids(ready),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(ready.front().at("title"), "n1");
  // A limit above the number due gives the fifteen due ones and not the sixteenth; a limit of 0
  // gives nothing rather than everything.
  EXPECT_EQ(run(queue_.get_ready_notifications(100)).size(), 15u);
  EXPECT_TRUE(run(queue_.get_ready_notifications(0)).empty());
}

TEST_F(NotificationsQueueTest, RemoveIsTrueOnceThenFalse) {
  const std::string id = add("once");
  const std::string other = add("other");
  // The result tells whether the id was still in the queue, not whether a record was deleted; the
  // stray record below shows the difference.
  EXPECT_TRUE(run(queue_.remove_notification(id)));
  EXPECT_EQ(redis({"EXISTS", "notification:" + id}).as_int(), 0);
  EXPECT_FALSE(run(queue_.remove_notification(id)));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{other});

  // A record left without its queue entry is deleted all the same.
  redis({"HSET", "notification:77", "title", "stray"});
  EXPECT_FALSE(run(queue_.remove_notification("77")));
  EXPECT_EQ(redis({"EXISTS", "notification:77"}).as_int(), 0);
}

TEST_F(NotificationsQueueTest, IdsWithoutRecordAreDroppedAndLeaveTheLimitToRealOnes) {
  for (int i = 0; i < 15; ++i) {
    set_time(kStart + i);
    add("n" + std::to_string(i + 1));
  }
  // The oldest ones and a few among them lose their records.
  for (const char* gone : {"1", "2", "3", "4", "6", "8", "11"})
    redis({"DEL", std::string("notification:") + gone});

  // The reader has to go on past ids without a record until it has five real ones. It passes 1 to
  // 4, 6, 8 and 11 and stops at 12, so a single read of the first five ids would return just "5".
  auto ready = run(queue_.get_ready_notifications(5));
  EXPECT_EQ(ids(ready), (std::vector<std::string>{"5", "7", "9", "10", "12"}));
  // Only the orphans met on the way are gone; "11" was met, the rest wait.
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"5", "7", "9", "10", "12", "13", "14", "15"}));

  redis({"DEL", "notification:15"});
  EXPECT_EQ(ids(run(queue_.get_all_notifications())),
            (std::vector<std::string>{"5", "7", "9", "10", "12", "13", "14"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"5", "7", "9", "10", "12", "13", "14"}));
}

TEST_F(NotificationsQueueTest, FailuresCarryTheOperationsLeadIn) {
  // Another exception type is not caught here and fails the test, so the operations have to wrap
  // their causes in NotificationsQueueError.
  const auto message_of = [](const std::function<void()>& operation) {
    try {
      operation();
    } catch (const NotificationsQueueError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // The text must be longer than the lead-in, so a failure that gives no cause does not pass.
  const auto starts_with = [](const std::string& text, const std::string& lead) {
    return text.rfind(lead, 0) == 0 && text.size() > lead.size();
  };

  // Runs while the server is still up, because the next check asks Redis whether the counter
  // exists. The delay has to be refused before an id is taken.
  std::string bad_delay = message_of([&] { add("nan", std::numeric_limits<double>::quiet_NaN()); });
  EXPECT_TRUE(starts_with(bad_delay, "Ошибка при добавлении уведомления: ")) << bad_delay;
  EXPECT_EQ(redis({"EXISTS", "notification_id_counter"}).as_int(), 0);

  // Nothing after this line may need an answer from Redis.
  server_.stop();
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { add("t"); }, "Ошибка при добавлении уведомления: "},
      {[&] { run(queue_.get_ready_notifications()); },
       "Ошибка при получении готовых уведомлений: "},
      {[&] { run(queue_.get_all_notifications()); }, "Ошибка при получении уведомлений: "},
      {[&] { run(queue_.remove_notification("12")); }, "Ошибка при удалении уведомления 12: "},
  };
  for (const auto& [operation, lead] : cases) {
    const std::string text = message_of(operation);
    EXPECT_TRUE(starts_with(text, lead)) << text;
  }
}

}  // namespace
}  // namespace velkor::live
