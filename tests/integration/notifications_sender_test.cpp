// The Telegram sender against a stand-in Bot API on loopback and a real
// Redis: the exact request (path, form fields, plain text), what stays
// queued after a refused or failed send, the pace of a backlog, the token
// kept out of every failure text and log line, and the process's exits for
// missing settings and for an interrupt.
#include "workers/notifications_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <set>

#include "settings/settings_repository.h"
#include "support/captured_lines.h"
#include "support/database.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "support/stub_server.h"

namespace velkor::workers {
namespace {

using namespace std::chrono_literals;
using live::RedisNotificationsHandler;
using Notification = RedisNotificationsHandler::Notification;
using velkor::testing::StubHttpServer;

// ":" is sent as it is in the path and percent-encoded by an escaping
// client, so both forms must stay out of failure texts.
constexpr const char* kToken = "7700123456:AAH-s3cr3t_t0ken";
// Has to be changed together with kToken, since expect_no_token searches for both spellings.
constexpr const char* kEscapedToken = "7700123456%3AAAH-s3cr3t_t0ken";
constexpr const char* kChatId = "-1001234567890";
constexpr const char* kAccepted = R"({"ok":true,"result":{"message_id":1}})";

using velkor::testing::CapturedLines;

// The -1 for any other character lets the decoder leave a malformed escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An application/x-www-form-urlencoded body as its fields, decoded the way a
// web server would; a field named twice fails the test.
std::map<std::string, std::string> form_fields(const std::string& body) {
  // Plus signs are looked at in the raw text, so "+" becomes a space while "%2B" becomes 2 * 16 +
  // 11 = 43, a real plus. A "%" without two hex digits after it is copied unchanged.
  auto decode = [](std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                 hex_value(raw[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::string_view rest(body);
  while (!rest.empty()) {
    // Without a further "&" this is npos, and substr(0, npos) takes all that is left, so the last
    // pair needs no special case.
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // An EXPECT does not stop the function, so after a duplicate is reported the later value
    // replaces the earlier one.
    EXPECT_FALSE(fields.count(key)) << "field twice: " << key;
    fields[key] = value;
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return fields;
}

// Gives one entry per request, an empty one when there was no text field, so that a position here
// is the same as in received(). The backlog test relies on this when it skips the requests of
// earlier polls.
std::vector<std::string> sent_texts(const StubHttpServer& api) {
  std::vector<std::string> out;
  for (const auto& r : api.received()) out.push_back(form_fields(r.body)["text"]);
  return out;
}

// The bare middle part is searched for as well, which catches a token that was cut short or
// escaped in some other way.
void expect_no_token(const std::string& text) {
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kEscapedToken), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// One message

class SendMessageTelegram : public ::testing::Test {
 protected:
  // Must be declared before env_, whose initializer asks it for its URL.
  StubHttpServer api_;
  velkor::testing::ScopedEnv env_{{{"VELKOR_TELEGRAM_API_URL", api_.url("")}}};
};

// The text mixes characters that are special in a form, in Markdown and in HTML with line breaks
// and a four-byte emoji. Comparing the whole map also rejects any additional field, such as a
// parse_mode.
TEST_F(SendMessageTelegram, PostsExactlyChatIdAndTextAsAFormToTheBotsPath) {
  api_.set_reply({200, kAccepted});
  const std::string text = "Сбой *A* <b>x</b> & 1+1=2 100% ?#/\n\n_B_ `c` 😀";
  EXPECT_TRUE(send_message_telegram(text, kToken, kChatId));

  auto received = api_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(received[0].content_type, "application/x-www-form-urlencoded");
  std::map<std::string, std::string> expected = {{"chat_id", kChatId}, {"text", text}};
  EXPECT_EQ(form_fields(received[0].body), expected);
}

// The sender has three outcomes. An object answered with status 200 gives true or false by its
// "ok", where a missing "ok" counts as false; an error status or a body that is not a JSON object
// throws TelegramSendError.
TEST_F(SendMessageTelegram, AnswersGiveOkOrAFailureWithoutTheToken) {
  struct Case {
    const char* name;
    StubHttpServer::Reply reply;
    std::optional<bool> ok;    // none: a failure
    std::string failure_part;  // in the failure text after the lead-in
  };
  // This is how the address has to appear in failure texts, with the token replaced by asterisks.
  const std::string url = api_.url("/bot***/sendMessage");
  const Case cases[] = {
      {"accepted", {200, kAccepted}, true, ""},
      {"ok false", {200, R"({"ok":false,"description":"Bad Request: chat not found"})"}, false, ""},
      {"no ok", {200, R"({"result":true})"}, false, ""},
      {"unauthorized",
       {401, R"({"ok":false,"error_code":401})"},
       std::nullopt,
       "HTTP status 401 for url: " + url},
      {"too many requests", {429, R"({"ok":false})"}, std::nullopt, "HTTP status 429"},
      {"not JSON", {200, "<html>ok</html>", "text/html"}, std::nullopt, "is not JSON"},
      {"JSON, not an object", {200, "[true]"}, std::nullopt, "is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.set_reply(c.reply);
    // Tests whether an outcome is expected at all, not its value, so the cases that expect false
    // take this branch too.
    if (c.ok) {
      EXPECT_EQ(send_message_telegram("x", kToken, kChatId), *c.ok);
      continue;
    }
    try {
      send_message_telegram("x", kToken, kChatId);
      ADD_FAILURE() << "no failure";
    } catch (const TelegramSendError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("Ошибка при отправке сообщения: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.failure_part), std::string::npos) << what;
      expect_no_token(what);
    }
  }
}

// Two ways of getting no answer: a listener that never replies, which can end only by a time
// limit, and a port with no listener, which refuses the connection.
TEST_F(SendMessageTelegram, AnUnreachableOrSilentApiFailsWithinTheLimitWithoutTheToken) {
  // Never run; it is here because the acceptor needs a context, and the listening socket works
  // without it.
  asio::io_context io;
  // Accepts connections (the kernel's backlog) and never answers.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silent_url =
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(velkor::testing::free_port());
  // Passed explicitly so that the silent address does not hold the test up for the default limits.
  const TelegramLimits short_limits{1000ms, 1000ms};
  for (const std::string& base : {silent_url, closed_url}) {
    SCOPED_TRACE(base);
    // Replaces the fixture's address for one round. This works because send_message_telegram looks
    // the variable up at each call.
    velkor::testing::ScopedEnv to{{{"VELKOR_TELEGRAM_API_URL", base}}};
    try {
      send_message_telegram("x", kToken, kChatId, short_limits);
      ADD_FAILURE() << "no failure";
    } catch (const TelegramSendError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("Ошибка при отправке сообщения: ", 0), 0u) << what;
      EXPECT_NE(what.find(base + "/bot***/sendMessage"), std::string::npos) << what;
      expect_no_token(what);
    }
  }
}

TEST(TelegramSettings, BlankOrMissingIsNotValid) {
  // Blank means empty or nothing but whitespace; spaces around a real value do not make it
  // invalid.
  EXPECT_FALSE(is_valid_telegram_setting(std::nullopt));
  EXPECT_FALSE(is_valid_telegram_setting(""));
  EXPECT_FALSE(is_valid_telegram_setting(" \t\n "));
  EXPECT_TRUE(is_valid_telegram_setting(" 42 "));
}

// ---------------------------------------------------------------------------
// The poll loop

class NotificationsCollectorLoop : public ::testing::Test {
 protected:
  // Tests start with an API that accepts everything and replace the reply where they need a
  // refusal. The logger writes to memory, so whole log lines can be compared.
  NotificationsCollectorLoop() {
    captured_ = std::make_shared<CapturedLines>();
    logger_.set_handlers({captured_});
    api_.set_reply({200, kAccepted});
  }
  ~NotificationsCollectorLoop() override {
    // Running this in the destructor applies the token check to every line logged in each test of
    // the fixture, so the tests need not repeat it.
    for (const std::string& line : captured_->lines()) expect_no_token(line);
  }

  template <class T>
  T run(awaitable<T> task) {
    return velkor::testing::run_sync(io_, std::move(task));
  }
  // The delay is fixed at 0, so what is added is due by the next poll; a positive priority only
  // moves it further ahead.
  std::string add(const std::string& title, const std::string& text, std::int64_t priority = 0) {
    return run(queue_.add_notification(title, text, 0, priority));
  }
  // Asks Redis through the handler, so it cannot be used once the server has been stopped.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const Notification& n : run(queue_.get_all_notifications()))
      ids.push_back(n.at("notification_id"));
    return ids;
  }
  // The bounded number of polls is what makes the loop return. It announces its pause after the
  // last poll as well, so one poll already logs the wait of 0.05 seconds.
  void poll(int polls = 1) {
    NotificationsSenderOptions options;
    options.check_interval = 50ms;
    options.polls = polls;
    // The token and chat id are handed in directly, so no settings database is needed. No Redis
    // address is given here; the loop gets it from the environment set by env_.
    NotificationsSenderContext context{logger_, pool_, slots_, kToken, kChatId, options};
    run(notifications_collector(context));
  }

  // The order of the members matters: env_ needs the addresses of redis_ and api_, and queue_,
  // built without a host or port, needs env_ to be in place.
  velkor::testing::RedisServer redis_;
  StubHttpServer api_;
  velkor::testing::ScopedEnv env_{[this] {
    auto values = redis_.env();
    values["VELKOR_TELEGRAM_API_URL"] = api_.url("");
    return values;
  }()};
  std::shared_ptr<CapturedLines> captured_;
  log::Logger logger_{"NotificationsCollector"};
  asio::io_context io_;
  asio::thread_pool pool_{MAX_CONCURRENT_TASKS};
  // Uses the same bound as pool_, so there are as many slots as threads.
  JobSlots slots_{MAX_CONCURRENT_TASKS};
  RedisNotificationsHandler queue_{io_.get_executor()};
};

TEST_F(NotificationsCollectorLoop, SendsTitleAndTextAsTheyAreAndRemovesWhatWasAccepted) {
  const std::string id_a = add("A", "B");
  const std::string id_b = add("Новая ошибка майнера", "http://10.0.0.7: *1* <b> & a+b=c 100%");
  poll();

  // Messages of one poll may arrive in either order, so they are compared without order; a
  // multiset still notices one sent twice.
  std::multiset<std::string> texts;
  for (const auto& r : api_.received()) {
    EXPECT_EQ(r.target, std::string("/bot") + kToken + "/sendMessage");
    auto fields = form_fields(r.body);
    // Together with the two lookups this shows that nothing but chat_id and text is sent.
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["chat_id"], kChatId);
    texts.insert(fields["text"]);
  }
  std::multiset<std::string> expected = {
      "A\n\nB", "Новая ошибка майнера\n\nhttp://10.0.0.7: *1* <b> & a+b=c 100%"};
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_TRUE(captured_->has("INFO Найдено 2 уведомлений, готовых к отправке."));
  for (const std::string& id : {id_a, id_b}) {
    EXPECT_TRUE(captured_->has("INFO Уведомление " + id + " успешно отправлено."));
    EXPECT_TRUE(captured_->has("INFO Уведомление " + id + " удалено из очереди."));
  }
  EXPECT_TRUE(captured_->has("INFO Ожидание 0.05 секунд до следующей проверки."));
}

TEST_F(NotificationsCollectorLoop, ARefusedOrFailedSendStaysQueuedAndIsTriedAtEveryPoll) {
  struct Case {
    const char* name;
    StubHttpServer::Reply reply;
    std::string line;  // {id} stands for the notification's id
  };
  const std::string url = api_.url("/bot***/sendMessage");
  // A refusal with "ok": false has a log line of its own. An exception is logged with the loop's
  // lead-in followed by the sender's own text, so two lead-ins stand in a row.
  const Case cases[] = {
      {"ok false",
       {200, R"({"ok":false,"description":"Forbidden"})"},
       "ERROR Не удалось отправить уведомление {id}."},
      {"wrong token",
       {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
       "ERROR Ошибка при отправке уведомления {id}: Ошибка при отправке сообщения: HTTP status "
       "401 for url: " +
           url},
      {"not JSON",
       {200, "<html>ok</html>", "text/html"},
       "ERROR Ошибка при отправке уведомления {id}: Ошибка при отправке сообщения: the answer "
       "of " +
           url + " is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.set_reply(c.reply);
    const std::string id =
        add("Изменился статус майнера", "http://10.0.0.5: устройство недоступно");
    std::string line = c.line;
    // Ids go on counting from case to case, so the expected line can be completed only after the
    // notification has been added.
    line.replace(line.find("{id}"), 4, id);
    const std::size_t before = api_.received().size();
    poll(2);
    EXPECT_EQ(api_.received().size(), before + 2);  // once per poll
    EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
    const std::vector<std::string> lines = captured_->lines();
    // Captured lines pile up over the cases, but the id in the line is new in each case, so
    // exactly the two polls above are counted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << ::testing::PrintToString(lines);
    EXPECT_FALSE(captured_->has("INFO Уведомление " + id + " успешно отправлено."));
    // Without this the next case would find two notifications queued, and its count of two
    // requests would be wrong.
    run(queue_.remove_notification(id));
  }
}

TEST_F(NotificationsCollectorLoop, ABacklogDrainsTenPerPollLowestScoreFirst) {
  // Each later notification has a higher priority, so it is due earlier: the
  // order of sending is by score, not by id.
  std::vector<std::string> by_score;
  // A priority of 1000 is worth one second of score, so n24 lies about 24 s ahead of n0. That is
  // far more than the time between two additions, which therefore cannot change the order.
  for (int i = 0; i < 25; ++i) {
    add("n" + std::to_string(i), "t", static_cast<std::int64_t>(i) * 1000);
    by_score.insert(by_score.begin(), "n" + std::to_string(i) + "\n\nt");
  }
  std::vector<std::size_t> sizes;
  for (int p = 0; p < 3; ++p) {
    // Serves both as the number of earlier requests and as the position in by_score. The polls
    // cover 0 to 9 (n24 to n15), 10 to 19 (n14 to n5) and 20 to 24 (n4 to n0), the last cut off by
    // min(30, 25).
    const std::size_t before = api_.received().size();
    poll();
    std::vector<std::string> texts = sent_texts(api_);
    // A set, because the order within one poll is not fixed. It would hide a message sent twice,
    // which the sizes recorded below bring out.
    std::set<std::string> this_poll(texts.begin() + before, texts.end());
    std::set<std::string> expected(by_score.begin() + before,
                                   by_score.begin() + std::min<std::size_t>(before + 10, 25));
    EXPECT_EQ(this_poll, expected) << "poll " << p;
    sizes.push_back(texts.size() - before);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(captured_->starting_with("INFO Найдено ").size(), 3u);
  EXPECT_TRUE(captured_->has("INFO Найдено 5 уведомлений, готовых к отправке."));
}

TEST_F(NotificationsCollectorLoop, ARedisThatIsGoneFailsThePollAndTheLoopGoesOn) {
  redis_.stop();
  // An error while reading the queue must end that poll and not the loop: each of the two polls
  // logs its failure and then its pause.
  poll(2);
  auto failures = captured_->starting_with(
      "ERROR Ошибка в процессе опроса уведомлений: Ошибка при получении готовых уведомлений: ");
  EXPECT_EQ(failures.size(), 2u) << ::testing::PrintToString(captured_->lines());
  EXPECT_EQ(captured_->starting_with("INFO Ожидание ").size(), 2u);
  EXPECT_TRUE(api_.received().empty());
}

// ---------------------------------------------------------------------------
// The process

class NotificationsCollectorProcess : public ::testing::Test {
 protected:
  // The sender alone, as the supervisor starts it.
  std::unique_ptr<velkor::testing::Process> start(std::map<std::string, std::string> extra = {}) {
    // The child gets the address of Redis through its environment, while this test process keeps
    // its own unchanged. That is why a queue opened here has to name host and port.
    std::map<std::string, std::string> env = redis_.env();
    env["VELKOR_PROCESS"] = "NotificationsCollector";
    env["VELKOR_ROOT"] = database_.root().str();
    env["PORT"] = std::to_string(velkor::testing::free_port());  // no log relay listens
    env["VELKOR_TELEGRAM_API_URL"] = api_.url("");
    // Applied last, so a test can override any of the values above.
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<velkor::testing::Process>(VELKOR_AGENT_PATH, env, output_.path());
  }
  // Has to run before start(), so that the child finds the settings. A failing ASSERT leaves this
  // function but not the test that called it.
  void configure(const std::string& token, const std::string& chat_id) {
    ASSERT_TRUE(
        settings::SettingsRepository::set(settings::ConfigKey::NOTIFICATIONS_TG_TOKEN, token));
    ASSERT_TRUE(
        settings::SettingsRepository::set(settings::ConfigKey::NOTIFICATIONS_TG_ID, chat_id));
  }
  std::string log_file() const {
    return velkor::testing::read_file(velkor::testing::todays_log(database_.root().path()));
  }

  velkor::testing::RedisServer redis_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
  StubHttpServer api_;
};

const std::string kTokenWarning =
    "[WARNING] [NotificationsCollector]: Telegram token (NOTIFICATIONS_TG_TOKEN) не задан или "
    "пуст. Процесс отправки уведомлений не будет запущен.";
const std::string kChatWarning =
    "[WARNING] [NotificationsCollector]: Telegram chat id (NOTIFICATIONS_TG_ID) не задан или пуст. "
    "Процесс отправки уведомлений не будет запущен.";

TEST_F(NotificationsCollectorProcess, EndsWithStatusOneWhenNotConfigured) {
  // The cases follow the order of the checks: token, chat id, then poll interval. They share one
  // database, so each overwrites both settings of the case before.
  struct Case {
    const char* name;
    std::string token, chat_id, interval;
    std::string line;
  };
  const Case cases[] = {
      {"both empty: only the token is named", "", "", "", kTokenWarning},
      {"blank token", " \t ", kChatId, "", kTokenWarning},
      {"empty chat id", kToken, "", "", kChatWarning},
      {"blank chat id", kToken, "   ", "", kChatWarning},
      {"bad poll interval", kToken, kChatId, "soon",
       "[ERROR] [NotificationsCollector]: Критическая ошибка в процессе отправки уведомлений: "
       "VELKOR_NOTIFICATIONS_CHECK_INTERVAL is not a number of seconds above 0: soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.token, c.chat_id);
    std::map<std::string, std::string> extra;
    // An empty interval leaves the variable unset, since setting it to an empty string would be a
    // different case.
    if (!c.interval.empty()) extra[kCheckIntervalVar] = c.interval;
    auto sender = start(extra);
    EXPECT_EQ(sender->wait(30s), 1);
    const std::string err = sender->err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Exactly one warning is expected for a missing setting, even when both are empty, because the
    // process stops at the first. The bad interval gives an error line and no warning.
    const int warnings = c.line == kTokenWarning || c.line == kChatWarning ? 1 : 0;
    EXPECT_EQ((err.find(kTokenWarning) != std::string::npos) +
                  (err.find(kChatWarning) != std::string::npos),
              warnings)
        << err;
    expect_no_token(err);
  }
}

TEST_F(NotificationsCollectorProcess, DeliversKeepsTheTokenOutOfItsLogAndStopsOnAnInterrupt) {
  configure(kToken, kChatId);
  {
    // The block closes this connection before the sender starts. Redis is new for each test, so
    // the notification gets id 1, which the log lines below name.
    asio::io_context io;
    RedisNotificationsHandler queue(io.get_executor(), redis_.host(), redis_.port());
    velkor::testing::run_sync(io, queue.add_notification("A", "B"));
  }
  // Set before the start, so that the first attempt is certain to be refused.
  api_.set_reply({401, R"({"ok":false,"error_code":401})"});
  auto sender = start({{kCheckIntervalVar, "0.2"}});
  const std::string wrong_token_line =
      "Ошибка при отправке уведомления 1: Ошибка при отправке сообщения: HTTP status 401 for "
      "url: " +
      api_.url("/bot***/sendMessage");
  // The reply may be changed only after the refusal has been logged; otherwise the first attempt
  // could already succeed and the retry would go untested.
  ASSERT_TRUE(velkor::testing::wait_for_text(sender->err_file(), wrong_token_line, 20s))
      << sender->err();

  api_.set_reply({200, kAccepted});
  ASSERT_TRUE(
      velkor::testing::wait_for_text(sender->err_file(), "Уведомление 1 удалено из очереди.", 20s))
      << sender->err();
  EXPECT_TRUE(velkor::testing::wait_for_text(sender->err_file(),
                                             "Ожидание 0.2 секунд до следующей проверки.", 5s));
  // At least one refused and one accepted request; how many polls met the refusal depends on
  // timing. It has to be an ASSERT, as back() needs an entry.
  ASSERT_GE(api_.received().size(), 2u);
  EXPECT_EQ(form_fields(api_.received().back().body)["text"], "A\n\nB");

  sender->signal(SIGINT);
  // An interrupt is an orderly end with status 0, unlike the status 1 of a sender that is not
  // configured.
  EXPECT_EQ(sender->wait(30s), 0);
  EXPECT_NE(sender->err().find("[INFO] [NotificationsCollector]: Завершение процесса отправки "
                               "уведомлений в Telegram"),
            std::string::npos)
      << sender->err();
  const std::string log = log_file();
  // Finding the failure line first shows that the log file was written, without which the search
  // for the token would pass on an empty file.
  EXPECT_NE(log.find(wrong_token_line), std::string::npos);
  expect_no_token(log);
  expect_no_token(sender->err());
}

}  // namespace
}  // namespace velkor::workers
