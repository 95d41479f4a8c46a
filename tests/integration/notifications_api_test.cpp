// The notification settings routes (/api/configs/notifications) through the
// real server and a real client, against a fresh database file per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/clock.h"
#include "db/notification_ignored_ips_repository.h"
#include "http/api/notifications.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/servers.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using testing::http_request;
using testing::HttpReply;
using Repository = db::NotificationIgnoredIPsRepository;
using settings::ConfigKey;
using settings::SettingsRepository;

// Drives the ignored-address list and the three notification settings over HTTP and compares whole
// JSON replies. Each test has its own database and a server that carries just these routes;
// requests go through the fixture's send helpers, and the envelope builders give the expected
// answers. Refusals are listed as tables of bodies and errors, where a body with several faults
// pins down which check comes first, and a final read shows that nothing was stored. Some tests go
// past the API to the tables or repositories, to set up a fault or to confirm what was really
// written.
const std::string kList = "/api/configs/notifications/ignored_ips";
const std::string kSettings = "/api/configs/notifications/";

std::string entry_path(long long id) {
  return kList + "/" + std::to_string(id);
}

// Registers one group of routes alone, so no other part of the API can answer a request in these
// tests.
web::App notifications_app() {
  web::App app;
  register_configs_notifications(app.router);
  return app;
}

// All three keys are present, as JSON null where unused. Replies are compared as whole documents,
// so a missing or an extra key fails the test as surely as a wrong value.
json envelope(const json& message, const json& data, const json& error) {
  return json{{"message", message}, {"data", data}, {"error", error}};
}
json ok_envelope(const json& data = nullptr) {
  return envelope("OK", data, nullptr);
}
// Conflicts and missing entries differ from plain bad requests by the message alone; their status
// is 400 as well.
json bad_envelope(const std::string& error, const std::string& message = "BAD_REQUEST") {
  return envelope(message, nullptr, error);
}

// An internal-error envelope whose text we do not prescribe.
void expect_failure(const HttpReply& r) {
  EXPECT_EQ(r.status, 500u);
  json body = r.json();
  EXPECT_EQ(body["message"], "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(body["data"], nullptr);
  // Has to stop here on a non-string, since the conversion below would throw. ASSERT leaves only
  // this helper, not the calling test.
  ASSERT_TRUE(body["error"].is_string());
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

class NotificationsApiTest : public ::testing::Test {
 protected:
  HttpReply send(http::verb verb, const std::string& target, const std::string& body = "",
                 const std::string& type = "application/json") {
    // Without a body no content type is passed, so the JSON default counts only when there is
    // something to send.
    return http_request(server_.port(), verb, target, body, body.empty() ? "" : type);
  }
  HttpReply send_json(http::verb verb, const std::string& target, const json& body) {
    return send(verb, target, body.dump());
  }
  HttpReply list() { return send(http::verb::get, kList); }
  json entries() {
    HttpReply r = list();
    EXPECT_EQ(r.status, 200u);
    return r.json()["data"];
  }
  // Creates an entry through the API and returns its id.
  long long create(const json& body) {
    HttpReply r = send_json(http::verb::post, kList, body);
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.json()["data"]["id"].get<long long>();
  }
  json settings() {
    HttpReply r = send(http::verb::get, kSettings);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json()["data"];
  }

  // Declared before the server, so the database exists when the server starts and outlives it at
  // the end of the test.
  testing::TempDatabase db_;
  testing::TestServer server_{notifications_app()};
};

// Runs the test with the local zone three hours east of UTC and the clock
// stopped at a known instant; both are restored afterwards.
class FixedLocalTime {
 public:
  // Changes the zone and clock of the whole process, so it must be in place before the request
  // whose time is checked. In a POSIX zone string the sign is reversed: "MSK-3" is UTC+3.
  explicit FixedLocalTime(clock::TimePoint at) {
    // Copied into a string at once, because the setenv call below may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    // The instant is captured by value, as the function is called long after this constructor has
    // returned.
    clock::set_for_testing([at] { return at; });
  }
  ~FixedLocalTime() {
    clock::set_for_testing({});
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again and not set to "".
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_tz_;
};

// ------------------------------------------------------------- ignored list

TEST_F(NotificationsApiTest, ListOfAnEmptyTableIsAnEmptyArray) {
  HttpReply r = list();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // An empty table must give an empty array and not null, so a client can loop over the data
  // without a special case.
  EXPECT_EQ(r.json(), ok_envelope(json::array()));
}

TEST_F(NotificationsApiTest, CreatedEntriesAreListedInIdOrderAsGiven) {
  // Sent without the create() helper, to look at the whole reply and at the defaults: with the
  // address alone, the entry is enabled and has no comment.
  HttpReply first = send_json(http::verb::post, kList, {{"ip_addr", "fe80::1"}});
  EXPECT_EQ(first.status, 201u);
  json body = first.json();
  EXPECT_EQ(body["message"], "OK");
  EXPECT_EQ(body["error"], nullptr);
  ASSERT_TRUE(body["data"]["id"].is_number_integer());

  long long second = create({{"ip_addr", "10.0.0.5"}, {"enabled", false}, {"comment", "стенд 3"}});
  // An unknown key is ignored on creation, though an update refuses it. The address keeps its
  // capitals, so it is stored as typed and not normalised.
  long long third = create({{"ip_addr", "2001:DB8::7"}, {"comment", nullptr}, {"extra", 1}});

  json listed = entries();
  ASSERT_EQ(listed.size(), 3u);
  const json expected[] = {
      {{"id", body["data"]["id"]}, {"ip_addr", "fe80::1"}, {"enabled", true}, {"comment", nullptr}},
      {{"id", second}, {"ip_addr", "10.0.0.5"}, {"enabled", false}, {"comment", "стенд 3"}},
      {{"id", third}, {"ip_addr", "2001:DB8::7"}, {"enabled", true}, {"comment", nullptr}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    json entry = listed[i];
    // The time depends on when the test runs, so only its type is checked; it is then removed so
    // that the rest can be compared exactly.
    EXPECT_TRUE(entry["timestamp"].is_number_integer()) << entry;
    entry.erase("timestamp");
    EXPECT_EQ(entry, expected[i]);
  }
}

TEST_F(NotificationsApiTest, TimestampIsTheStoredLocalTimeReadAsUtc) {
  // 2025-01-27 14:03:05.123456 UTC, stored as 17:03:05.123456 local time.
  const std::int64_t instant = 1737986585;
  FixedLocalTime fixed(clock::TimePoint(std::chrono::seconds(instant)) +
                       std::chrono::microseconds(123456));
  long long id = create({{"ip_addr", "10.0.0.9"}});

  // Read straight from the table, since the API shows only the converted number. The stored text
  // carries local time with microseconds and no zone.
  auto stored = db::query_one("SELECT \"timestamp\" FROM \"notificationignoredips\" WHERE id = ?",
                              {static_cast<std::int64_t>(id)});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["timestamp"], "2025-01-27 17:03:05.123456");
  // The text 17:03:05 is taken as if it were UTC, so the answer lies three hours after the true
  // instant: 1737986585 + 10800 = 1737997385. The fraction is dropped.
  EXPECT_EQ(entries()[0]["timestamp"], instant + 3 * 3600);
}

TEST_F(NotificationsApiTest, CreateRefusesTheFirstFailingCheck) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"null", "Нет данных в запросе"},
      {"{}", "Нет данных в запросе"},
      {"[]", "Нет данных в запросе"},
      {R"("")", "Нет данных в запросе"},
      {R"({"comment": 5, "enabled": "x"})", "'ip_addr' — обязательное поле"},
      {R"({"ip_addr": null})", "'ip_addr' — обязательное поле"},
      {R"({"ip_addr": 167772161, "comment": 5})", "'ip_addr' должно быть строкой"},
      {R"({"ip_addr": ["10.0.0.1"]})", "'ip_addr' должно быть строкой"},
      {R"({"ip_addr": "10.0.0.300"})", "Некорректный формат IP"},
      {R"({"ip_addr": "010.0.0.1"})", "Некорректный формат IP"},
      {R"({"ip_addr": "fe80::1%eth0"})", "Некорректный формат IP"},
      {R"({"ip_addr": "", "comment": 5})", "Некорректный формат IP"},
      {R"({"ip_addr": "10.0.0.1", "comment": 5, "enabled": "x"})",
       "'comment' должно быть строкой или null"},
      {R"({"ip_addr": "10.0.0.1", "enabled": "false"})", "'enabled' должно быть bool"},
      {R"({"ip_addr": "10.0.0.1", "enabled": 0})", "'enabled' должно быть bool"},
      {R"({"ip_addr": "10.0.0.1", "enabled": null})", "'enabled' должно быть bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = send(http::verb::post, kList, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), bad_envelope(c.error));
  }
  EXPECT_EQ(entries(), json::array());
}

TEST_F(NotificationsApiTest, CreateOfAListedAddressIsAConflict) {
  create({{"ip_addr", "10.0.0.7"}});
  // The other enabled value makes no difference: the address alone decides the conflict, and the
  // existing entry stays the only one.
  HttpReply r = send_json(http::verb::post, kList, {{"ip_addr", "10.0.0.7"}, {"enabled", false}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), bad_envelope("IP уже существует", "CONFLICT"));
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(NotificationsApiTest, UpdateChangesOnlyTheGivenKeys) {
  long long id = create({{"ip_addr", "10.0.0.1"}, {"comment", "old"}});

  HttpReply r = send_json(http::verb::put, entry_path(id), {{"enabled", false}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(), ok_envelope());
  json entry = entries()[0];
  EXPECT_EQ(entry["ip_addr"], "10.0.0.1");
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["comment"], "old");

  // An explicit null clears the comment, while the update above, which left the key out, kept it.
  // Enabled is absent this time and must stay false from the first update.
  r = send_json(http::verb::put, entry_path(id), {{"ip_addr", "::1"}, {"comment", nullptr}});
  EXPECT_EQ(r.json(), ok_envelope());
  entry = entries()[0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["ip_addr"], "::1");
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["comment"], nullptr);

  // Giving an entry its own address again is no conflict.
  r = send_json(http::verb::put, entry_path(id), {{"ip_addr", "::1"}});
  EXPECT_EQ(r.json(), ok_envelope());
}

TEST_F(NotificationsApiTest, UpdateRefusesTheFirstFailingCheck) {
  long long id = create({{"ip_addr", "10.0.0.1"}, {"comment", "keep"}});
  // Taken as a whole, timestamps included, so the comparison at the end would show any change a
  // refused update had made.
  json before = entries();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"null", "Нет данных в запросе"},
      {R"({"zeta": 1, "alpha": 2, "ip_addr": "bad"})", "Неизвестные поля: alpha, zeta"},
      {R"({"ip_addr": 5, "enabled": "x"})", "'ip_addr' должно быть строкой"},
      {R"({"ip_addr": null})", "'ip_addr' должно быть строкой"},
      {R"({"ip_addr": "1.2.3", "enabled": "x"})", "Некорректный формат IP"},
      {R"({"enabled": "true", "comment": 5})", "'enabled' должно быть bool"},
      {R"({"comment": 5})", "'comment' должно быть строкой или null"},
      {R"({"comment": {"text": "x"}})", "'comment' должно быть строкой или null"},
      {"{}", "Нет валидных полей для обновления"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = send(http::verb::put, entry_path(id), c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), bad_envelope(c.error));
  }
  EXPECT_EQ(entries(), before);
}

TEST_F(NotificationsApiTest, UpdateToAnAddressOfAnotherEntryIsAConflict) {
  create({{"ip_addr", "10.0.0.1"}});
  long long other = create({{"ip_addr", "10.0.0.2"}});
  HttpReply r = send_json(http::verb::put, entry_path(other), {{"ip_addr", "10.0.0.1"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), bad_envelope("IP уже существует", "CONFLICT"));
  // Index 1 is the second entry created, as the list is in id order; it must still have its own
  // address.
  EXPECT_EQ(entries()[1]["ip_addr"], "10.0.0.2");
}

TEST_F(NotificationsApiTest, UpdateAndDeleteOfAMissingEntryAreNotFound) {
  const json not_found = bad_envelope("Запись не найдена", "NOT_FOUND");
  // The body is valid, so the missing entry is the only possible ground for refusal. The answer is
  // 400 with NOT_FOUND in the message, not HTTP 404.
  HttpReply r = send_json(http::verb::put, entry_path(999), {{"ip_addr", "10.0.0.1"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), not_found);
  r = send(http::verb::delete_, entry_path(999));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), not_found);
  EXPECT_EQ(entries(), json::array());
}

TEST_F(NotificationsApiTest, DeleteRemovesTheEntryOnce) {
  long long gone = create({{"ip_addr", "10.0.0.1"}});
  long long kept = create({{"ip_addr", "10.0.0.2"}});
  HttpReply r = send(http::verb::delete_, entry_path(gone));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(), ok_envelope());
  json listed = entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], kept);
  // A repeated delete is reported as not found and does not quietly succeed.
  r = send(http::verb::delete_, entry_path(gone));
  EXPECT_EQ(r.json(), bad_envelope("Запись не найдена", "NOT_FOUND"));
}

// --------------------------------------------------------------- settings

TEST_F(NotificationsApiTest, SettingsReadTheStoredValues) {
  // These are the values a fresh database starts with. The JSON stands in parentheses because the
  // preprocessor would otherwise split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(settings(),
            (json{{"send_errors", true}, {"send_warnings", true}, {"min_runtime_minutes", 0}}));
  // A negative run-time is stored as given: no miner is left out for short uptime.
  const json changed = {
      {"send_errors", false}, {"send_warnings", true}, {"min_runtime_minutes", -5}};
  HttpReply r = send_json(http::verb::put, kSettings, changed);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(), ok_envelope());
  EXPECT_EQ(settings(), changed);
  // Read through the repository too, so the sign is proved in the stored setting and not just in
  // the API's reply.
  EXPECT_EQ(SettingsRepository::get_int(ConfigKey::NOTIFICATIONS_MIN_RUNTIME_MINUTES), -5);
}

TEST_F(NotificationsApiTest, SettingsUpdateRefusesTheFirstFailingCheck) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"null", "Нет данных в запросе"},
      {"{}", "Нет данных в запросе"},
      {"[]", "Нет данных в запросе"},
      {R"({"send_warnings": "x"})",
       "Отсутствуют обязательные поля: send_errors, min_runtime_minutes"},
      {R"({"min_runtime_minutes": 1, "send_errors": true, "other": 1})",
       "Отсутствуют обязательные поля: send_warnings"},
      {R"({"send_errors": "true", "send_warnings": 1, "min_runtime_minutes": 5.5})",
       "Некорректный тип для 'send_errors': ожидался bool"},
      {R"({"send_errors": true, "send_warnings": 1, "min_runtime_minutes": 5.5})",
       "Некорректный тип для 'send_warnings': ожидался bool"},
      {R"({"send_errors": true, "send_warnings": null, "min_runtime_minutes": 0})",
       "Некорректный тип для 'send_warnings': ожидался bool"},
      {R"({"send_errors": false, "send_warnings": false, "min_runtime_minutes": 5.5})",
       "Некорректный тип для 'min_runtime_minutes': ожидался int"},
      {R"({"send_errors": false, "send_warnings": false, "min_runtime_minutes": 5.0})",
       "Некорректный тип для 'min_runtime_minutes': ожидался int"},
      {R"({"send_errors": false, "send_warnings": false, "min_runtime_minutes": "5"})",
       "Некорректный тип для 'min_runtime_minutes': ожидался int"},
      {R"({"send_errors": false, "send_warnings": false, "min_runtime_minutes": true})",
       "Некорректный тип для 'min_runtime_minutes': ожидался int"},
      {R"({"send_errors": false, "send_warnings": false,
           "min_runtime_minutes": 18446744073709551615})",
       "Некорректный тип для 'min_runtime_minutes': ожидался int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = send(http::verb::put, kSettings, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), bad_envelope(c.error));
  }
  // Some refused bodies held valid false values for both switches. That both are still true shows
  // that every check comes before the first write.
  EXPECT_EQ(settings(),
            (json{{"send_errors", true}, {"send_warnings", true}, {"min_runtime_minutes", 0}}));
}

TEST_F(NotificationsApiTest, SettingWithoutARowIsReportedAndTheOthersAreStored) {
  // Without its row this setting has nothing to update. It is the middle one of the three, so the
  // test also shows whether the work goes on after a failure.
  db::execute("DELETE FROM \"settings\" WHERE \"key\" = 'notifications_send_warnings'");
  const json body = {{"send_errors", false}, {"send_warnings", false}, {"min_runtime_minutes", 30}};
  HttpReply r = send_json(http::verb::put, kSettings, body);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json(),
            envelope("INTERNAL_SERVER_ERROR", nullptr, "Не удалось обновить поля: send_warnings."));
  // The settings before and after the failing one keep their new values: a 500 answer here does
  // not mean that nothing was changed.
  EXPECT_FALSE(SettingsRepository::get_bool(ConfigKey::NOTIFICATIONS_SEND_ERRORS));
  EXPECT_EQ(SettingsRepository::get_int(ConfigKey::NOTIFICATIONS_MIN_RUNTIME_MINUTES), 30);
}

// ----------------------------------------------------------------- failures

TEST_F(NotificationsApiTest, StorageFailuresAnswerWithTheOperationsPhrase) {
  // The tables go while the server is running, so the requests themselves are well formed and fail
  // only once they reach storage.
  db::execute("DROP TABLE \"notificationignoredips\"");
  db::execute("DROP TABLE \"settings\"");
  const std::string missing = "no such table: ";
  // Each expected error is the operation's own phrase followed by SQLite's text. For the settings
  // only the first key is named: a storage error ends the update at once, whereas a missing row
  // lets it continue.
  struct Case {
    http::verb verb;
    std::string target;
    json body;
    std::string error;
  } cases[] = {
      {http::verb::get, kList, nullptr,
       "Ошибка при получении списка NotificationIgnoredIPs: " + missing + "notificationignoredips"},
      {http::verb::post,
       kList,
       {{"ip_addr", "10.0.0.1"}},
       "Ошибка при создании NotificationIgnoredIPs: " + missing + "notificationignoredips"},
      {http::verb::put,
       entry_path(1),
       {{"enabled", true}},
       "Ошибка при обновлении NotificationIgnoredIPs: " + missing + "notificationignoredips"},
      {http::verb::delete_, entry_path(1), nullptr,
       "Ошибка при удалении NotificationIgnoredIPs: " + missing + "notificationignoredips"},
      {http::verb::put,
       kSettings,
       {{"send_errors", true}, {"send_warnings", true}, {"min_runtime_minutes", 1}},
       "Ошибка при сохранении настройки `notifications_send_errors`: " + missing + "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A null body means that none is sent; send_json would turn it into the four characters
    // "null".
    HttpReply r = c.body.is_null() ? send(c.verb, c.target) : send_json(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.json(), envelope("INTERNAL_SERVER_ERROR", nullptr, c.error));
  }
}

TEST_F(NotificationsApiTest, BodiesThatAreNotJsonObjectsFail) {
  long long id = create({{"ip_addr", "10.0.0.1"}});
  // Covers three kinds of failure: valid JSON under another content type, JSON cut short, and JSON
  // that is not an object. An empty array sent to an entry fails here with 500, although the
  // creation route answers the same body with 400 as having no data.
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
    std::string type;
  } cases[] = {
      {http::verb::post, kList, R"({"ip_addr": "10.0.0.2"})", "text/plain"},
      {http::verb::put, entry_path(id), R"({"enabled": false})", "text/plain"},
      {http::verb::put, kSettings,
       R"({"send_errors": false, "send_warnings": false, "min_runtime_minutes": 1})", "text/plain"},
      {http::verb::post, kList, R"({"ip_addr": )", "application/json"},
      {http::verb::post, kList, R"(["10.0.0.2"])", "application/json"},
      {http::verb::post, kList, "5", "application/json"},
      {http::verb::put, entry_path(id), "[]", "application/json"},
      {http::verb::put, entry_path(id), R"("x")", "application/json"},
      {http::verb::put, kSettings, "[1]", "application/json"},
  };
  for (const auto& c : cases) {
    // The type belongs in the trace, as it is the only thing wrong with the first three bodies.
    SCOPED_TRACE(c.body + " as " + c.type);
    expect_failure(send(c.verb, c.target, c.body, c.type));
  }
  // The failed requests included valid-looking changes to the list, the entry and the settings;
  // none of them may have taken effect.
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0]["enabled"], true);
  EXPECT_EQ(settings()["min_runtime_minutes"], 0);
}

// --------------------------------------------------------------- repository

TEST_F(NotificationsApiTest, RepositoryAnswersWhetherAnAddressIsInForce) {
  // Created with the address alone, which leaves the entry enabled; the second one is listed but
  // switched off.
  std::int64_t on = Repository::create("10.0.0.1");
  std::int64_t off = Repository::create("10.0.0.2", false, std::string("maintenance"));
  EXPECT_TRUE(Repository::is_ignored("10.0.0.1"));
  // A disabled entry answers like an address that is not listed at all.
  EXPECT_FALSE(Repository::is_ignored("10.0.0.2"));
  EXPECT_FALSE(Repository::is_ignored("10.0.0.3"));

  // With true only enabled entries are returned; without an argument disabled ones are included.
  auto in_force = Repository::list_all(true);
  ASSERT_EQ(in_force.size(), 1u);
  EXPECT_EQ(in_force[0]["id"], on);
  EXPECT_EQ(Repository::list_all().size(), 2u);

  // Finds the entry although it is disabled, unlike is_ignored, so a caller can tell "switched
  // off" from "not listed".
  auto by_ip = Repository::get_by_ip("10.0.0.2");
  ASSERT_TRUE(by_ip);
  EXPECT_EQ((*by_ip)["id"], off);
  EXPECT_EQ((*by_ip)["comment"], "maintenance");
  EXPECT_EQ(Repository::get_by_id(on).value()["ip_addr"], "10.0.0.1");
  EXPECT_FALSE(Repository::get_by_id(999));
  EXPECT_FALSE(Repository::get_by_ip("10.0.0.3"));

  // Keys other than the three are dropped; nothing left means no update.
  EXPECT_FALSE(Repository::update(on, {{"id", 7}, {"timestamp", "x"}}));
  // One usable key is enough for the update to count. The id is dropped and not applied, so the
  // entry is still found under its old id below.
  EXPECT_TRUE(Repository::update(off, {{"enabled", true}, {"id", 7}}));
  EXPECT_TRUE(Repository::is_ignored("10.0.0.2"));
  EXPECT_TRUE(Repository::get_by_id(off));

  // Only the duplicate error is caught, so an exception of any other type would escape and fail
  // the test.
  try {
    Repository::create("10.0.0.1");
    FAIL() << "a listed address was created again";
  } catch (const db::DuplicateIpError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the rest of the text open.
    EXPECT_EQ(std::string(e.what()).rfind("Ошибка при создании NotificationIgnoredIPs: ", 0), 0u);
  }
}

}  // namespace
}  // namespace velkor::api
