// The stored schedule and its routes through the real server, client and
// database file: the store's batches, all-or-nothing writes, open windows and
// its retried reads; the schedule replaced as one transaction after checks
// in order; answers without passwords; the process's settings with their
// refusal texts.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "db/scheduler_management_repository.h"
#include "db/sqlite.h"
#include "db/subnetworks_repository.h"
#include "http/api/scheduler.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace velkor {
namespace {

using db::SchedulerManagementHandler;
using nlohmann::json;
using testing::HttpReply;

const std::string kPrefix = "[handle_scheduler_management_cache]: ";

// Builds a window with the store's field names; the routes take id_ip_addr instead of id_ip. The
// times are json so that a case can pass null.
json window(json id_ip, json power_state, json start, json end) {
  return json{{"id_ip", std::move(id_ip)},
              {"password", nullptr},
              {"power_state", std::move(power_state)},
              {"start_time", std::move(start)},
              {"end_time", std::move(end)}};
}

// Reads the table directly, past both the store and the routes. It leaves out id and timestamp, so
// two results compare equal when the schedule itself is the same.
std::vector<json> stored_rows() {
  return db::query(
      "SELECT id_ip, password, power_state, start_time, end_time FROM "
      "jobs_schedulermanagement ORDER BY id");
}

// Splits the captured output into lines; the newline at the end adds no empty entry.
std::vector<std::string> lines_of(const std::ostringstream& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// The store

class SchedulerStore : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the subnetwork goes into the temporary
  // database and subnet_ is not reset afterwards. Windows need an existing subnetwork because of
  // the foreign key.
  SchedulerStore() {
    subnet_ = db::SubnetworksRepository::create(true, "a", "10.0.0.0/30", std::nullopt);
  }

  testing::TempDatabase database_;
  std::ostringstream out_;
  std::vector<std::chrono::seconds> pauses_;
  // The second argument stands in for the pause between reads: it records the length and returns
  // at once, so the retry test does not really wait. It must follow out_ and pauses_, which it
  // uses.
  SchedulerManagementHandler store_{out_, [this](std::chrono::seconds s) { pauses_.push_back(s); }};
  std::int64_t subnet_ = 0;
};

TEST_F(SchedulerStore, WritesInBatchesOfAHundredAndAllOrNothing) {
  std::vector<json> windows;
  // Start times rise with the index, 1000 to 1249, so each row read back can be matched to its
  // place in the input.
  for (int i = 0; i < 250; ++i) windows.push_back(window(subnet_, i % 2, 1000 + i, 2000 + i));
  ASSERT_TRUE(store_.bulk_create(windows));
  // 250 windows make batches of 100, 100 and 50, with one line for each and a closing line for the
  // whole call.
  EXPECT_EQ(lines_of(out_),
            (std::vector<std::string>{
                "Вставлено 100 записей.", "Вставлено 100 записей.", "Вставлено 50 записей.",
                kPrefix + "Массовое создание заданий по управлению питанием по "
                          "графику успешно завершено."}));
  std::vector<json> rows = store_.get();
  ASSERT_EQ(rows.size(), 250u);
  // One timestamp for all, status 0, in the order given.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows span three batches, so an equal timestamp shows that it is taken once for the call
    // and not once per batch.
    EXPECT_EQ(rows[i]["timestamp"], rows[0]["timestamp"]);
    EXPECT_EQ(rows[i]["status"], 0);
    EXPECT_EQ(rows[i]["start_time"], 1000 + static_cast<int>(i));
  }

  // A window without end_time after two full batches: nothing of this call
  // stays. So does a batch the database refuses (no such subnetwork).
  struct Case {
    const char* name;
    // Position among the 240 windows, which picks the batch that fails: 0 is in the first, 130 in
    // the second, 230 in the third.
    std::size_t bad_index;
    json bad;
    std::string line;
  };
  const Case cases[] = {
      {"null end_time", 230, window(subnet_, 0, 1, nullptr),
       kPrefix + "start_time и end_time должны быть указаны для каждой записи."},
      {"missing start_time", 0, json{{"id_ip", subnet_}, {"power_state", 0}, {"end_time", 5}},
       kPrefix + "start_time и end_time должны быть указаны для каждой записи."},
      {"unknown subnetwork", 130, window(999, 0, 1, 2),
       kPrefix + "Ошибка при массовом создании заданий по управлению питанием по графику: "
                 "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the output of the previous call, so that back() below belongs to this one.
    out_.str("");
    std::vector<json> more(240, window(subnet_, 1, 5, 6));
    more[c.bad_index] = c.bad;
    EXPECT_FALSE(store_.bulk_create(more));
    // Only the last line is compared, since batches before the bad window may have printed their
    // own.
    EXPECT_EQ(lines_of(out_).back(), c.line);
    // The 250 windows of the first call are the whole content: the failed call adds none and
    // removes none.
    EXPECT_EQ(store_.get().size(), 250u);
  }

  out_.str("");
  // The return value is the number of rows removed, the same number that the printed line carries.
  EXPECT_EQ(store_.delete_all(), 250);
  EXPECT_EQ(lines_of(out_),
            (std::vector<std::string>{kPrefix + "Удалено 250 записей из расписания."}));
  EXPECT_TRUE(store_.get().empty());
}

TEST_F(SchedulerStore, AWindowIsOpenStrictlyBetweenItsStartAndEnd) {
  // The later window is stored first, so the order expected below can only come from sorting by
  // start time.
  ASSERT_TRUE(store_.bulk_create({window(subnet_, 0, 1005, 1020), window(subnet_, 1, 1000, 1010)}));
  struct Case {
    std::int64_t t;
    std::vector<std::int64_t> starts;  // earliest start first
  };
  // Both ends are excluded. At 1005 the window 1005-1020 is not open yet, from 1006 both are, and
  // at 1010 the window 1000-1010 is already closed.
  const Case cases[] = {
      {1000, {}},           {1001, {1000}}, {1005, {1000}}, {1006, {1000, 1005}},
      {1009, {1000, 1005}}, {1010, {1005}}, {1019, {1005}}, {1020, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> starts;
    for (const json& w : store_.get_by_timestamp(c.t)) starts.push_back(w["start_time"]);
    EXPECT_EQ(starts, c.starts) << "t=" << c.t;
  }
}

TEST_F(SchedulerStore, ALockedDatabaseIsReadAgainAtMostThreeTimes) {
  ASSERT_TRUE(store_.bulk_create({window(subnet_, 0, 1, 2)}));
  out_.str("");
  // Only a rollback journal lets a writer shut readers out: in the agent's
  // WAL mode they never wait.
  db::close_thread_connection();
  // SQLite can leave WAL mode only while no other connection has the file open, which is why the
  // thread's own connection is closed first. This temporary one closes at the end of the
  // statement.
  db::Connection(db::database_path()).exec("PRAGMA journal_mode = DELETE");
  // The reader gives up at once instead of waiting a minute for the lock.
  sqlite3_busy_timeout(db::connection().handle(), 0);
  // A separate connection is needed, because SQLite does not lock a connection out of its own
  // transaction.
  db::Connection writer(db::database_path());
  writer.exec("BEGIN EXCLUSIVE");
  const std::string locked = kPrefix + "Ошибка при обращении к базе данных: database is locked";

  // Three reads fail and the last error reaches the caller. There are only two pauses, as nothing
  // is waited for after the final attempt.
  EXPECT_THROW(store_.get(), db::SqliteError);
  EXPECT_EQ(lines_of(out_), (std::vector<std::string>{locked, locked, locked}));
  EXPECT_EQ(pauses_,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));

  // Released during the second pause: the third read succeeds.
  out_.str("");
  pauses_.clear();
  // The lock is released from inside the pause: read, pause 1, read, pause 2 with COMMIT, read.
  // That leaves two printed lines and one row, without threads or real time.
  SchedulerManagementHandler patient(out_, [&](std::chrono::seconds s) {
    pauses_.push_back(s);
    if (pauses_.size() == 2) writer.exec("COMMIT");
  });
  EXPECT_EQ(patient.get().size(), 1u);
  EXPECT_EQ(lines_of(out_), (std::vector<std::string>{locked, locked}));

  // Reading open windows is never retried.
  writer.exec("BEGIN EXCLUSIVE");
  out_.str("");
  // An error here becomes an empty result instead of an exception. The window 1-2 is not open at 1
  // in any case, so it is the single printed line below that shows the failed read.
  EXPECT_TRUE(store_.get_by_timestamp(1).empty());
  EXPECT_EQ(
      lines_of(out_),
      (std::vector<std::string>{
          kPrefix + "Ошибка при получении данных по переданному timestamp: database is locked"}));
  // Ends the transaction so that no lock is left when the connection and the database go away.
  writer.exec("COMMIT");
}

// ---------------------------------------------------------------------------
// The routes

class SchedulerApi : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of server_, before the fixture is complete. Both
  // groups of routes go into one app, so the schedule and its settings share a server.
  static web::App make_app() {
    web::App app;
    api::register_scheduler(app.router);
    api::register_configs_scheduler(app.router);
    return app;
  }

  // Plain SQL gives the subnetworks known ids, which the request bodies use as literals.
  // Subnetwork 7 has a password; 8 has none and is disabled.
  SchedulerApi() {
    db::execute(
        "INSERT INTO subnetworks (id, enable, name, ip, password, timestamp) VALUES "
        "(7, 1, 'seven', '10.7.0.0/24', 'subnet-pw', '2025-01-27 10:00:00'), "
        "(8, 0, 'eight', '10.8.0.1', NULL, '2025-01-27 10:00:00')");
  }

  // Sends one request to the test server. JSON is the default content type, and the one test of
  // another type passes its own.
  HttpReply send(http::verb verb, const std::string& target, const std::string& body = "",
                 const std::string& content_type = "application/json") {
    return testing::http_request(server_.port(), verb, target, body, content_type);
  }
  HttpReply post(const std::string& body) { return send(http::verb::post, "/api/scheduler", body); }
  HttpReply get() { return send(http::verb::get, "/api/scheduler"); }
  HttpReply put_config(const std::string& body) {
    return send(http::verb::put, "/api/configs/scheduler", body);
  }

  // Declared before the server, so it is created first and outlives it: the routes have a database
  // for as long as they can be called.
  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
};

TEST_F(SchedulerApi, PostChecksEachElementInOrderAndARefusalChangesNothing) {
  HttpReply first = post(R"([{"id_ip_addr": 7, "power_state": 0, "start_time": 10,
                              "end_time": 20}])");
  // Without this stored window the comparisons with before would hold for an empty table and show
  // nothing.
  ASSERT_EQ(first.status, 201u) << first.body;
  const std::vector<json> before = stored_rows();
  ASSERT_EQ(before.size(), 1u);

  // A correct element placed ahead of a bad one, to show that later elements are checked too and
  // that the good one is not stored on its own.
  const std::string valid = R"({"id_ip_addr": 7, "power_state": 1, "start_time": 1,
                                "end_time": 2})";
  struct Case {
    std::string body;
    std::string error;
  };
  // For each element the order is: id present, id format, subnetwork found, power_state,
  // start_time, end_time. So 7.5 is refused for its format although the other fields are missing
  // as well, and " 99 " is trimmed, looked up and refused before the empty element after it is
  // seen.
  const Case cases[] = {
      {"{}", "Данные отсутствуют или некорректны"},
      {"null", "Данные отсутствуют или некорректны"},
      {R"("[]")", "Данные отсутствуют или некорректны"},
      {R"([{"power_state": 0}])", "Каждая задача должна содержать 'id_ip_addr'"},
      {"[" + valid + ", 5]", "Каждая задача должна содержать 'id_ip_addr'"},
      {R"([{"id_ip_addr": "x", "power_state": 0}])", "Неправильный формат id_ip_addr: x"},
      {R"([{"id_ip_addr": 7.5}])", "Неправильный формат id_ip_addr: 7.5"},
      {R"([{"id_ip_addr": true}])", "Неправильный формат id_ip_addr: true"},
      {"[" + valid + R"(, {"id_ip_addr": "7a"}])", "Неправильный формат id_ip_addr: 7a"},
      {R"([{"id_ip_addr": 99}])", "Не найдена подсеть для id_ip_addr: 99"},
      {R"([{"id_ip_addr": " 99 "}, {}])", "Не найдена подсеть для id_ip_addr: 99"},
      {R"([{"id_ip_addr": 7}])", "Задача с id_ip_addr 7 лишена поля 'power_state'"},
      {R"([{"id_ip_addr": 7, "power_state": 0, "end_time": 3}])",
       "Задача с id_ip_addr 7 лишена поля 'start_time'"},
      {"[" + valid + R"(, {"id_ip_addr": "8", "power_state": 1, "start_time": 1}])",
       "Задача с id_ip_addr 8 лишена поля 'end_time'"},
  };
  for (const Case& c : cases) {
    HttpReply r = post(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(stored_rows(), before);

  // Refused by the store (a window whose end is null), across batches too:
  // the old schedule stays.
  std::string many = "[";
  // 150 windows with the null end at index 140, so the first batch of a hundred is complete when
  // the second one is refused.
  for (int i = 0; i < 150; ++i)
    many += std::string(i ? ", " : "") + R"({"id_ip_addr": 7, "power_state": 0, "start_time": 1,)" +
            (i == 140 ? R"( "end_time": null})" : R"( "end_time": 2})");
  many += "]";
  // The keys are present, only their values are null, so the route's checks pass and the store
  // refuses. That is why the status is 500 here and 400 above.
  for (const std::string& body : {std::string(R"([{"id_ip_addr": 7, "power_state": 0,
                                                   "start_time": null, "end_time": 5}])"),
                                  many}) {
    HttpReply r = post(body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.json(), (json{{"error", "Ошибка при обновлении расписания"}}));
  }
  // The route replaces the old schedule, so its removal has to be undone together with the failed
  // insert.
  EXPECT_EQ(stored_rows(), before);

  // Not sent as JSON: the generic failure, and nothing changes.
  HttpReply plain = send(http::verb::post, "/api/scheduler", "[]", "text/plain");
  EXPECT_EQ(plain.status, 500u);
  // rfind with position 0 tests for a prefix; the text after the 415 is not fixed here.
  EXPECT_EQ(plain.json()["error"].get<std::string>().rfind("Внутренняя ошибка сервера: 415", 0), 0u)
      << plain.body;
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(SchedulerApi, PostReplacesTheScheduleAndGetShowsItWithoutPasswords) {
  HttpReply created = post(R"([
    {"id_ip_addr": "7", "power_state": 0, "start_time": 1000, "end_time": 2000,
     "password": "window-pw"},
    {"id_ip_addr": 8, "power_state": 1, "start_time": 1500, "end_time": 2500},
    {"id_ip_addr": 7, "power_state": 1, "start_time": 3000, "end_time": 4000, "password": ""}])");
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(created.json(), (json{{"message", "Расписание успешно обновлено"}}));
  // "7" is subnet 7; an absent or empty password is the subnet's own.
  EXPECT_EQ(stored_rows(), (std::vector<json>{{{"id_ip", 7},
                                               {"password", "window-pw"},
                                               {"power_state", 0},
                                               {"start_time", 1000},
                                               {"end_time", 2000}},
                                              {{"id_ip", 8},
                                               {"password", nullptr},
                                               {"power_state", 1},
                                               {"start_time", 1500},
                                               {"end_time", 2500}},
                                              {{"id_ip", 7},
                                               {"password", "subnet-pw"},
                                               {"power_state", 1},
                                               {"start_time", 3000},
                                               {"end_time", 4000}}}));

  HttpReply shown = get();
  ASSERT_EQ(shown.status, 200u) << shown.body;
  // Both passwords end in "pw" and none of the field names contains it, so one search covers the
  // two values.
  EXPECT_EQ(shown.body.find("pw"), std::string::npos) << shown.body;
  json windows = shown.json();
  // Stops the test here if the count is wrong, since the lines below index into the array.
  ASSERT_EQ(windows.size(), 3u);
  // Written a moment ago, shown as seconds since the epoch.
  const std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(windows[0]["timestamp"].is_number_integer()) << shown.body;
  // The stored time was taken a little before now, so five seconds are allowed for the request and
  // any rounding.
  EXPECT_NEAR(windows[0]["timestamp"].get<double>(), static_cast<double>(now), 5.0);
  json stamp = windows[0]["timestamp"];
  // The database assigns the ids. The windows are inserted in order, so the smallest id belongs to
  // the first one.
  std::int64_t ids = db::query_one("SELECT MIN(id) AS id FROM jobs_schedulermanagement")
                         ->at("id")
                         .get<std::int64_t>();
  // The whole object is compared, so an extra field such as password would fail. id_ip is shown as
  // id_ip_addr, and ip_addr comes from the subnetwork.
  EXPECT_EQ(windows[0], (json{{"id", ids},
                              {"id_ip_addr", 7},
                              {"ip_addr", "10.7.0.0/24"},
                              {"status", 0},
                              {"power_state", 0},
                              {"start_time", 1000},
                              {"end_time", 2000},
                              {"timestamp", stamp}}));
  // Subnetwork 8 is disabled, yet its window is accepted and listed like the others.
  EXPECT_EQ(windows[1]["ip_addr"], "10.8.0.1");
  EXPECT_EQ(windows[2]["start_time"], 3000);

  // The whole schedule is replaced, and an empty one clears it.
  ASSERT_EQ(post(R"([{"id_ip_addr": 8, "power_state": 0, "start_time": 5, "end_time": 6}])").status,
            201u);
  EXPECT_EQ(get().json().size(), 1u);
  // An empty array is a valid schedule with no windows, unlike {} and null, which are refused with
  // 400.
  HttpReply cleared = post("[]");
  EXPECT_EQ(cleared.status, 201u);
  EXPECT_EQ(cleared.json(), (json{{"message", "Расписание успешно обновлено"}}));
  EXPECT_TRUE(stored_rows().empty());
  HttpReply none = get();
  EXPECT_EQ(none.status, 200u);
  // No windows still means an array in the answer, not null or an error.
  EXPECT_EQ(none.json(), json::array());
}

TEST(SchedulerTimes, StoredTimesAreShownAsWholeSecondsSinceTheEpoch) {
  // Local time three hours east of UTC.
  auto tz =
      std::make_unique<testing::ScopedEnv>(std::map<std::string, std::string>{{"TZ", "UTC-3"}});
  // The C library takes up a changed TZ here. POSIX counts the offset westwards, so UTC-3 lies
  // east of UTC.
  tzset();
  struct Case {
    json stored;
    json shown;
  };
  // 14:03:05 local time is 11:03:05 UTC, and a bare date is local midnight, 10800 seconds before
  // midnight UTC. Numbers are cut towards zero, so -1.5 gives -1 and not -2. Text must be a whole
  // number, a date, or a date with seconds; anything else gives null.
  const Case cases[] = {
      {1737975785, 1737975785},
      {1737975785.9, 1737975785},
      {-1.5, -1},
      {"2025-01-27 14:03:05.123456", 1737975785},
      {"2025-01-27 14:03:05", 1737975785},
      {"2025-01-27", 1737925200},
      {" 42 ", 42},
      {"4.5", nullptr},
      {"2025-01-27 14:03", nullptr},
      {"soon", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(api::epoch_seconds(c.stored), c.shown) << c.stored;
  // The variable has to be put back before tzset() runs again, so the guard is ended by hand. Left
  // to the end of the scope it would act after that call, and later tests could keep this zone.
  tz.reset();
  tzset();
}

TEST_F(SchedulerApi, SettingsAreShownAndChangedOnlyWithEveryKeyOfItsKind) {
  const json defaults = {{"enabled", true},
                         {"main_loop_interval_seconds", 5},
                         {"max_concurrent_tasks", 20},
                         {"miner_ping_timeout_seconds", 2},
                         {"miner_data_retrieve_timeout_seconds", 15},
                         {"auto_reboot_miner_on_failure", false}};
  HttpReply shown = send(http::verb::get, "/api/configs/scheduler");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  EXPECT_EQ(shown.json(), defaults);

  // A full valid body with one key replaced, so the refusal can only come from that key.
  auto with = [&](const char* key, json value) {
    json body = defaults;
    body[key] = std::move(value);
    return body.dump();
  };
  // Two wrong types at once: the answer names only "enabled", so the type check stops at the first
  // one it finds.
  json two_wrong = defaults;
  two_wrong["max_concurrent_tasks"] = "20";
  two_wrong["enabled"] = 1;
  // nlohmann::json sorts its keys, which would put auto_reboot_miner_on_failure first. The message
  // expected below lists main_loop_interval_seconds first, so its order is that of the settings
  // and not of the body.
  json lacking = defaults;
  lacking.erase("main_loop_interval_seconds");
  lacking.erase("auto_reboot_miner_on_failure");
  struct Case {
    std::string body;
    std::string error;
  };
  // Types are matched strictly: 0 and 1 are not bool, true is not int, and 5.0 is not int either,
  // as it is sent with its decimal point. Missing keys are reported all together, wrong types one
  // at a time.
  const Case cases[] = {
      {"", "Нет данных в запросе."},
      {"{}", "Нет данных в запросе."},
      {"null", "Нет данных в запросе."},
      {lacking.dump(),
       "Отсутствуют обязательные поля: main_loop_interval_seconds, auto_reboot_miner_on_failure."},
      {R"({"enabled": true})",
       "Отсутствуют обязательные поля: main_loop_interval_seconds, max_concurrent_tasks, "
       "miner_ping_timeout_seconds, miner_data_retrieve_timeout_seconds, "
       "auto_reboot_miner_on_failure."},
      {with("enabled", "true"), "Некорректный тип для 'enabled': ожидался bool."},
      {with("auto_reboot_miner_on_failure", 0),
       "Некорректный тип для 'auto_reboot_miner_on_failure': ожидался bool."},
      {with("main_loop_interval_seconds", 5.0),
       "Некорректный тип для 'main_loop_interval_seconds': ожидался int."},
      {with("miner_ping_timeout_seconds", true),
       "Некорректный тип для 'miner_ping_timeout_seconds': ожидался int."},
      {with("miner_data_retrieve_timeout_seconds", nullptr),
       "Некорректный тип для 'miner_data_retrieve_timeout_seconds': ожидался int."},
      {two_wrong.dump(), "Некорректный тип для 'enabled': ожидался bool."},
  };
  for (const Case& c : cases) {
    HttpReply r = put_config(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }
  // None of the refused bodies may have stored the keys that were correct in it.
  EXPECT_EQ(send(http::verb::get, "/api/configs/scheduler").json(), defaults);

  // A key whose row is missing gets it: the accepted value is not dropped.
  db::execute("DELETE FROM settings WHERE key = 'module_scheduler_threads'");
  // Every value differs from its default, so a key that is skipped shows up in the comparison. An
  // interval of 0 is accepted.
  const json changed = {{"enabled", false},
                        {"main_loop_interval_seconds", 0},
                        {"max_concurrent_tasks", 3},
                        {"miner_ping_timeout_seconds", 7},
                        {"miner_data_retrieve_timeout_seconds", 1},
                        {"auto_reboot_miner_on_failure", true}};
  HttpReply stored = put_config(changed.dump());
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.json(),
            (json{{"message", "Конфигурация scheduler_management успешно обновлена."}}));
  EXPECT_EQ(send(http::verb::get, "/api/configs/scheduler").json(), changed);
  using settings::ConfigKey;
  // Read through the repository as well, so the change is seen in the settings themselves and not
  // just in the route's answer.
  EXPECT_EQ(settings::SettingsRepository::get_int(ConfigKey::SCHEDULER_MAX_CONCURRENT_TASKS), 3);
  EXPECT_FALSE(settings::SettingsRepository::get_bool(ConfigKey::SCHEDULER_ENABLED));
}

}  // namespace
}  // namespace velkor
