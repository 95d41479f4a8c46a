// The agent's configuration routes and the operator login, through the real
// server against a real SQLite file and a real Redis server.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/env.h"
#include "db/sqlite.h"
#include "http/app.h"
#include "http/auth.h"
#include "live/redis_client.h"
#include "settings/settings_repository.h"
#include "support/captured_lines.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "support/servers.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using testing::http_request;
using testing::HttpReply;

// Sends HTTP requests to a live server and checks both the reply and what it left behind: rows in
// SQLite, keys in Redis, the credential file and captured log lines. Requests go through call()
// or, for an odd content type, straight through http_request(). The members are declared so that
// the database, Redis and its environment exist before the server does. The login throttle is
// shared by the whole process, so it is reset before and after each test. In the credentials test
// the order of calls matters, because the first stored pair closes the API to later requests and
// failed logins add up to a lock-out.
class ConfigsApiTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list: redis_ before
  // redis_env_, which needs its port, and logger_ before server_, which is given it.
  ConfigsApiTest() : redis_env_(redis_.env()), server_(web::create_app(logger_)) {
    web::login_throttle().reset();
    // Put in before the first request, so that lines logged while a request is handled can be
    // examined.
    logger_.set_handlers({captured_});
  }
  ~ConfigsApiTest() override { web::login_throttle().reset(); }

  // A null body sends no body and no content type. An empty object is different: it goes out as
  // "{}" with the JSON type, which is how the "no data" replies are provoked.
  HttpReply call(http::verb verb, const std::string& target, const json& body = nullptr,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_request(server_.port(), verb, target, body.is_null() ? "" : body.dump(),
                        body.is_null() ? "" : "application/json", headers);
  }

  // A complete, valid body without the optional velkor_cloud_address. It is built anew on each
  // call, so a test can spoil one field of its copy and know that this field causes the refusal.
  static json full_main() {
    return {{"agent_name", "Ферма 7"},     {"agent_id", "agent-7"},
            {"agent_api_key", "cloud-pw"}, {"mqtt_connection", true},
            {"mqtt_address", "127.0.0.1"}, {"telegram_token", "123:bot-token"},
            {"telegram_group_id", "-100"}, {"timezone", "Europe/Moscow"}};
  }

  testing::TempDatabase database_;
  testing::RedisServer redis_;
  testing::ScopedEnv redis_env_;
  std::shared_ptr<testing::CapturedLines> captured_ = std::make_shared<testing::CapturedLines>();
  log::Logger logger_{"ConfigsApiTest"};
  testing::TestServer server_;
};

TEST_F(ConfigsApiTest, MainSettingsKeepSecretsWriteOnly) {
  ASSERT_EQ(call(http::verb::put, "/api/configs/main", full_main()).status, 200u);
  json body = call(http::verb::get, "/api/configs/main").json();
  // Comparing the whole object also catches a field that should not be in the reply.
  EXPECT_EQ(body, (json{{"agent_name", "Ферма 7"},
                        {"agent_id", "agent-7"},
                        {"agent_api_key", ""},
                        {"mqtt_connection", true},
                        {"mqtt_address", "127.0.0.1"},
                        {"telegram_token", ""},
                        {"telegram_group_id", "-100"},
                        {"timezone", "Europe/Moscow"}}));
  // The blank in the reply is only a mask: read past the API, the store holds the real token.
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::NOTIFICATIONS_TG_TOKEN), "123:bot-token");

  // Empty secrets keep what is stored; the cloud address is accepted but never shown.
  json again = full_main();
  // A client that sends back what it got from GET sends "" for both secrets, and this must not
  // erase them.
  again["telegram_token"] = "";
  again["agent_api_key"] = "";
  again["velkor_cloud_address"] = "kafka.example:9094";
  HttpReply put = call(http::verb::put, "/api/configs/main", again);
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(put.json(), (json{{"message", "Конфигурация успешно обновлена."}}));
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::NOTIFICATIONS_TG_TOKEN), "123:bot-token");
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_PASSWORD), "cloud-pw");
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_ADDRESS), "kafka.example:9094");
  EXPECT_FALSE(call(http::verb::get, "/api/configs/main").json().contains("velkor_cloud_address"));
}

TEST_F(ConfigsApiTest, MainSettingsAreCheckedInOrderBeforeAnythingIsStored) {
  // Two fields are gone, and the reply must name both, mqtt_address first although it was removed
  // last.
  json no_mqtt = full_main();
  no_mqtt.erase("timezone");
  no_mqtt.erase("mqtt_address");
  json mqtt_text = full_main();
  // The text "true" is not taken for a boolean. The new agent_name beside it is valid, so it would
  // show up in the store if fields were written as they are checked.
  mqtt_text["mqtt_connection"] = "true";
  mqtt_text["agent_name"] = "должно остаться прежним";
  json two_wrong = full_main();
  // Both timezone and agent_id have a wrong type, yet the expected message names only agent_id:
  // the check stops at the first wrong field in its own order, not in the order they are set here.
  two_wrong["timezone"] = 3;
  two_wrong["agent_id"] = false;
  json bad_cloud = full_main();
  // The field may be left out, but when it is present its type is checked like the others.
  bad_cloud["velkor_cloud_address"] = 9094;
  struct Case {
    json body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), 400, "Нет данных в запросе."},
      {json::array(), 400, "Нет данных в запросе."},
      {no_mqtt, 400, "Отсутствуют обязательные поля: mqtt_address, timezone."},
      {mqtt_text, 400, "Некорректный тип для 'mqtt_connection': ожидался bool."},
      {two_wrong, 400, "Некорректный тип для 'agent_id': ожидался str."},
      {bad_cloud, 400, "Некорректный тип для 'velkor_cloud_address': ожидался str."},
  };
  for (const auto& c : cases) {
    // Each case is sent to the same server and database, so a partial write by one of them would
    // still be there for the check after the loop.
    HttpReply r = call(http::verb::put, "/api/configs/main", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }
  // Still the default of a new database, so none of the refused bodies stored a name.
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::AGENT_NAME), "Без названия");

  // The body is valid and only its content type is wrong. The 415 shows up inside the error text,
  // while the HTTP status is 500.
  HttpReply plain = http_request(server_.port(), http::verb::put, "/api/configs/main",
                                 full_main().dump(), "text/plain");
  EXPECT_EQ(plain.status, 500u);
  EXPECT_EQ(plain.json()["error"].get<std::string>().rfind("Внутренняя ошибка сервера: 415", 0),
            0u);

  // An update needs its row to exist, so removing two rows makes exactly these two fields fail.
  // The reply uses the names of the request: the row notifications_tg_id is reported as
  // telegram_group_id.
  db::execute("DELETE FROM settings WHERE key IN ('mqtt_address', 'notifications_tg_id')");
  HttpReply partial = call(http::verb::put, "/api/configs/main", full_main());
  EXPECT_EQ(partial.status, 500u);
  EXPECT_EQ(partial.json(),
            (json{{"error", "Не удалось обновить поля: mqtt_address, telegram_group_id."}}));

  // With the whole table gone the store throws instead of reporting a failed field, so the reply
  // carries the error of the first write, agent_name. This stays last because nothing after it
  // could use the settings.
  db::execute("DROP TABLE settings");
  HttpReply broken = call(http::verb::put, "/api/configs/main", full_main());
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.json(), (json{{"error",
                                  "Внутренняя ошибка сервера: Ошибка при сохранении "
                                  "настройки `agent_name`: no such table: settings"}}));
}

TEST_F(ConfigsApiTest, MonitoringSettingsInTheEnvelopeForm) {
  HttpReply got = call(http::verb::get, "/api/configs/monitoring");
  EXPECT_EQ(got.status, 200u);
  // These are the defaults of a new database, wrapped in the message, data and error fields that
  // this route uses for success and failure alike.
  EXPECT_EQ(got.json(), (json{{"message", "OK"},
                              {"error", nullptr},
                              {"data",
                               {{"enabled", true},
                                {"max_tasks", 50},
                                {"delay", 10},
                                {"miner_timeout", 10},
                                {"miner_retries", 3},
                                {"miner_delay", 1},
                                {"ping_timeout", 10},
                                {"ping_retries", 3},
                                {"ping_delay", 1}}}}));

  // A timeout of 0 and a retry count of -1 are accepted and come back unchanged: the route checks
  // types, not ranges.
  json all = {{"enabled", false},   {"max_tasks", 10},     {"delay", 7},
              {"miner_timeout", 0}, {"miner_retries", -1}, {"miner_delay", 3},
              {"ping_timeout", 5},  {"ping_retries", 2},   {"ping_delay", 4}};
  HttpReply put = call(http::verb::put, "/api/configs/monitoring", all);
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(put.json(), (json{{"message", "OK"}, {"data", nullptr}, {"error", nullptr}}));
  // Reading back the same nine values shows that each field is written to and read from the same
  // setting.
  EXPECT_EQ(call(http::verb::get, "/api/configs/monitoring").json()["data"], all);

  json fractional = all;
  // A number with a fraction is refused, not rounded.
  fractional["max_tasks"] = 10.5;
  json flag = all;
  // The settings store itself takes a boolean for a whole-number key, so this refusal has to come
  // from the route.
  flag["miner_retries"] = true;
  json missing = all;
  missing.erase("delay");
  missing.erase("ping_delay");
  struct Case {
    json body;
    std::string error;
  };
  // The last case has two wrong types, enabled and max_tasks, and only the first is reported.
  const Case cases[] = {
      {json::object(), "Нет данных в запросе"},
      {missing, "Отсутствуют обязательные поля: delay, ping_delay"},
      {fractional, "Некорректный тип для 'max_tasks': ожидался int"},
      {flag, "Некорректный тип для 'miner_retries': ожидался int"},
      {json{{"enabled", "yes"},
            {"max_tasks", "x"},
            {"delay", 1},
            {"miner_timeout", 1},
            {"miner_retries", 1},
            {"miner_delay", 1},
            {"ping_timeout", 1},
            {"ping_retries", 1},
            {"ping_delay", 1}},
       "Некорректный тип для 'enabled': ожидался bool"},
  };
  for (const auto& c : cases) {
    HttpReply r = call(http::verb::put, "/api/configs/monitoring", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.json(), (json{{"message", "BAD_REQUEST"}, {"data", nullptr}, {"error", c.error}}));
  }
  // The request field delay is stored under this longer key. With its row gone, the other fields
  // still have theirs, and the reply names the one that failed by its request name.
  db::execute("DELETE FROM settings WHERE key = 'module_miners_data_delay'");
  HttpReply partial = call(http::verb::put, "/api/configs/monitoring", all);
  EXPECT_EQ(partial.status, 500u);
  EXPECT_EQ(partial.json()["error"], "Не удалось обновить поля: delay.");
  EXPECT_EQ(partial.json()["message"], "INTERNAL_SERVER_ERROR");
}

TEST_F(ConfigsApiTest, ClearCacheEmptiesDatabasesZeroToThreeOnly) {
  asio::io_context io;
  // The database number is fixed when a client is made, so each write uses a new client. One key
  // per database makes the later counts easy to read: 1 before clearing, 0 after.
  auto set_in = [&](int db) {
    live::RedisClient c(io.get_executor(), redis_.host(), redis_.port(), db);
    live::RedisClient::Command cmd = {"SET", "k", std::to_string(db)};
    testing::run_sync(io, c.command(cmd));
  };
  auto keys_in = [&](int db) {
    live::RedisClient c(io.get_executor(), redis_.host(), redis_.port(), db);
    // DBSIZE counts the keys of the selected database only.
    live::RedisClient::Command cmd = {"DBSIZE"};
    return testing::run_sync(io, c.command(cmd)).as_int();
  };
  // Database 5 lies outside the range to be cleared; it would lose its key if the route emptied
  // the whole server.
  for (int db : {0, 1, 2, 3, 5}) set_in(db);
  HttpReply r = call(http::verb::get, "/api/configs/main/clear/cache");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(),
            (json{{"message", "Все данные в Redis успешно очищены во всех базах (0–3)."}}));
  for (int db : {0, 1, 2, 3}) EXPECT_EQ(keys_in(db), 0) << db;
  EXPECT_EQ(keys_in(5), 1);

  // The server's port is still the one in the environment, so the route now tries a port where
  // nothing answers.
  redis_.stop();
  HttpReply down = call(http::verb::get, "/api/configs/main/clear/cache");
  EXPECT_EQ(down.status, 500u);
  std::string error = down.json()["error"];
  EXPECT_EQ(error.rfind("Ошибка при очистке данных Redis: ", 0), 0u) << error;
  // The error must tell the operator which port was tried.
  EXPECT_NE(error.find(std::to_string(redis_.port())), std::string::npos) << error;
}

std::pair<std::string, std::string> basic(const std::string& login, const std::string& password) {
  std::string raw = login + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters: "admin:wrong" has 11 bytes, (11
  // + 2) / 3 = 4 groups, so 16 characters. EVP_EncodeBlock also writes a closing zero byte, which
  // falls on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return {"Authorization", "Basic " + out};
}

// One long sequence in which each step relies on the state left by those before it; the failed
// logins made on the way are counted at the end.
TEST_F(ConfigsApiTest, OnceCredentialsAreSetTheApiAndLiveLogRequireThem) {
  // No credentials exist yet, so this is refused for its content (400) and not for a missing login
  // (401).
  HttpReply only_login = call(http::verb::put, "/api/configs/security", {{"login", "admin"}});
  EXPECT_EQ(only_login.status, 400u);
  EXPECT_EQ(only_login.json(), (json{{"error", "Поля 'login' и 'password' обязательны."}}));
  EXPECT_EQ(call(http::verb::put, "/api/configs/security", json::object()).json(),
            (json{{"error", "Нет данных для обновления."}}));

  // Open until the first credentials are set.
  HttpReply set = call(http::verb::put, "/api/configs/security",
                       {{"login", "admin"}, {"password", "s3cret-pass"}});
  EXPECT_EQ(set.status, 200u);
  EXPECT_EQ(set.json(), (json{{"message", "Настройки безопасности успешно обновлены."}}));
  // Reads the credential file itself, since no reply would show in what form the password is kept.
  std::string stored = testing::read_file(web::CredentialStore::path());
  EXPECT_EQ(stored.find("s3cret-pass"), std::string::npos) << "only a salted hash is kept";
  EXPECT_NE(stored.find("\"hash\""), std::string::npos);

  EXPECT_EQ(call(http::verb::get, "/api/configs/main").status, 401u);
  // The first of the failed API logins counted below; the request without credentials just above
  // is not one.
  EXPECT_EQ(call(http::verb::get, "/api/configs/main", nullptr, {basic("admin", "wrong")}).status,
            401u);
  HttpReply ok =
      call(http::verb::get, "/api/configs/main", nullptr, {basic("admin", "s3cret-pass")});
  EXPECT_EQ(ok.status, 200u);
  // Only "not 401" is asked for, so the check holds whether or not there is a page to serve.
  EXPECT_NE(call(http::verb::get, "/").status, 401u) << "the UI's files stay public";
  EXPECT_EQ(call(http::verb::options, "/api/configs/main").status, 200u) << "pre-flight stays open";

  // Changing them takes the current ones.
  json change = {{"login", "root"}, {"password", "n3w-pass"}};
  // Without the current pair the change is refused, so the repeat with it starts from unchanged
  // credentials.
  EXPECT_EQ(call(http::verb::put, "/api/configs/security", change).status, 401u);
  EXPECT_EQ(call(http::verb::put, "/api/configs/security", change, {basic("admin", "s3cret-pass")})
                .status,
            200u);
  // The old pair stops working as soon as the change is stored. This is the second failed API
  // login.
  EXPECT_EQ(
      call(http::verb::get, "/api/configs/main", nullptr, {basic("admin", "s3cret-pass")}).status,
      401u);
  EXPECT_EQ(call(http::verb::get, "/api/configs/main", nullptr, {basic("root", "n3w-pass")}).status,
            200u);

  // The live log: browsers prove the credentials; the agent's processes their token.
  auto connects = [&](json auth) {
    try {
      // The listener throws when the server refuses it, so getting past this line means it was let
      // in; it is closed again on return.
      testing::Listener listener(server_.port(), std::move(auth));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  EXPECT_FALSE(connects(nullptr));
  // The only failed login over Socket.IO; the attempt with no credentials before it is not logged
  // as one.
  EXPECT_FALSE(connects(json{{"login", "root"}, {"password", "nope"}}));
  EXPECT_TRUE(connects(json{{"login", "root"}, {"password", "n3w-pass"}}));
  EXPECT_TRUE(connects(json{{"token", env::log_token()}}));

  // Repeated failures lock the address out, even for the right password.
  for (int i = 0; i < web::LoginThrottle::kFreeAttempts; ++i)
    call(http::verb::get, "/api/configs/main", nullptr, {basic("root", "guess")});
  HttpReply locked =
      call(http::verb::get, "/api/configs/main", nullptr, {basic("root", "n3w-pass")});
  // The pair is right, yet the answer is neither 200 nor 401: during a lock-out the credentials do
  // not help.
  EXPECT_EQ(locked.status, 429u);
  EXPECT_FALSE(locked.header("Retry-After").empty());

  // Every wrong login is logged with the client's address, and so is the
  // lock-out it starts; a request without credentials is no login attempt.
  // Neither logins nor passwords reach the log.
  const std::string api_failure = "WARNING Неудачная попытка входа (API) с адреса 127.0.0.1";
  auto failures = captured_->starting_with("WARNING Неудачная попытка входа");
  // The two are admin with "wrong" and admin's old password after the change; the rest come from
  // the loop. The request answered with 429 adds no line.
  EXPECT_EQ(std::count(failures.begin(), failures.end(), api_failure),
            2 + web::LoginThrottle::kFreeAttempts);
  EXPECT_EQ(std::count(failures.begin(), failures.end(),
                       "WARNING Неудачная попытка входа (Socket.IO) с адреса 127.0.0.1"),
            1);
  // Comparing the whole list also shows that the lock-out is logged once, not for each refused
  // request.
  EXPECT_EQ(captured_->starting_with("WARNING Адрес 127.0.0.1 заблокирован"),
            std::vector<std::string>{
                "WARNING Адрес 127.0.0.1 заблокирован на 30 с после неудачных попыток входа подряд"});
  // Goes through all captured lines, not just the failures. "pass" covers both real passwords,
  // "s3cret-pass" and "n3w-pass".
  for (const std::string& line : captured_->lines())
    for (const char* secret : {"admin", "root", "wrong", "nope", "guess", "pass"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace velkor::api
