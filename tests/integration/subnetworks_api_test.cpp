// The subnetworks registry through the real server, client and database file:
// what each route stores and answers, and that no answer shows a password.
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "http/api/subnetworks.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/servers.h"

namespace velkor {
namespace {

using nlohmann::json;
using testing::HttpReply;

// Sends real HTTP requests to a test server carrying the subnetworks routes and compares each
// answer with what the database then holds. Requests go through send and its short forms, while
// rows are seeded and read back directly with db calls, so a wrong answer and a wrong row show up
// separately. The server and the database belong to the fixture, so each test starts with its own
// pair. Error texts are compared word for word, which makes them part of what the routes promise.
const std::string kBase = "/api/configs/subnetworks";

class SubnetworksApiTest : public ::testing::Test {
 protected:
  // Static because it runs while the fixture's members are still being built, to make the app that
  // server_ is started with.
  static web::App make_app() {
    web::App app;
    api::register_configs_subnetworks(app.router);
    return app;
  }

  HttpReply send(http::verb verb, const std::string& target, const std::string& body = "",
                 const std::string& content_type = "application/json") {
    return testing::http_request(server_.port(), verb, target, body, content_type);
  }
  HttpReply post(const json& body) { return send(http::verb::post, kBase, body.dump()); }
  HttpReply put(std::int64_t id, const json& body) {
    return send(http::verb::put, kBase + "/" + std::to_string(id), body.dump());
  }
  HttpReply del(std::int64_t id) {
    return send(http::verb::delete_, kBase + "/" + std::to_string(id));
  }

  // A row as stored, written straight into the file.
  static std::int64_t insert(const std::string& ip, db::Value name, db::Value password,
                             bool enable = true,
                             const std::string& timestamp = "2025-01-27 14:03:05.123456",
                             db::Value id = nullptr) {
    // The flag is bound as an integer, so it reads back from a row as 0 or 1, not as a boolean.
    // With the default null id the database chooses the id itself; an explicit one lets a test fix
    // the order of ids.
    db::execute(
        "INSERT INTO subnetworks (id, enable, name, ip, password, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, std::int64_t{enable}, name, ip, password, timestamp});
    return db::connection().last_insert_id();
  }
  // Gives a null json when no row has the id, so is_null() on the result is the check that an
  // entry is gone.
  static json row(std::int64_t id) {
    return db::query_one("SELECT * FROM subnetworks WHERE id = ?", {id}).value_or(json());
  }
  // COUNT(*) yields one row even for an empty table, so the result is used without a check. The
  // table name is joined into the text because SQL cannot bind an identifier as a parameter.
  static std::int64_t count(const std::string& table) {
    return db::query_one("SELECT COUNT(*) AS n FROM " + table)->at("n").get<std::int64_t>();
  }

  // Members are built in this order and destroyed in reverse: the database is there before the
  // server takes a request and goes away only after the server has stopped.
  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
};

TEST_F(SubnetworksApiTest, CreateStoresTrimmedTextsAndRefusesTheSameIpTwice) {
  HttpReply created =
      post({{"ip", "  10.1.2.0/24 \t"}, {"name", "  Row A "}, {"password", " pw "}});
  // An assertion that stops the test, because the next line needs an id that only a successful
  // answer carries.
  ASSERT_EQ(created.status, 201u) << created.body;
  std::int64_t id = created.json().at("id").get<std::int64_t>();
  // The message names the ip as stored, without the blanks and the tab it was sent with.
  EXPECT_EQ(created.json(), (json{{"message", "Подсеть 10.1.2.0/24 успешно создана"}, {"id", id}}));
  json stored = row(id);
  EXPECT_EQ(stored["ip"], "10.1.2.0/24");
  EXPECT_EQ(stored["enable"], 1);
  EXPECT_EQ(stored["name"], "  Row A ");  // the name is kept as sent
  EXPECT_EQ(stored["password"], "pw");
  // The server chooses the time, so the test can only ask that the stored text parses as a date,
  // not that it has a certain value.
  EXPECT_TRUE(db::datetime_as_utc_seconds(stored["timestamp"].get<std::string>()));

  // The first ip was sent with blanks around it and this one without, so the refusal shows that
  // the comparison uses the trimmed text. The differing enable does not make it another entry.
  HttpReply again = post({{"ip", "10.1.2.0/24"}, {"enable", false}});
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.json(), (json{{"error", "Подсеть 10.1.2.0/24 уже существует."}}));

  // Texts are compared as texts: the same addresses written otherwise are
  // another entry. A blank password is no password; a null enable the default.
  HttpReply other = post({{"ip", "10.1.2.1/24"}, {"password", "   "}, {"enable", nullptr}});
  ASSERT_EQ(other.status, 201u) << other.body;
  json second = row(other.json().at("id").get<std::int64_t>());
  EXPECT_TRUE(second["password"].is_null());
  EXPECT_TRUE(second["name"].is_null());
  EXPECT_EQ(second["enable"], 1);
  HttpReply disabled = post({{"ip", "10.1.3.0/24"}, {"enable", false}});
  ASSERT_EQ(disabled.status, 201u) << disabled.body;
  EXPECT_EQ(row(disabled.json().at("id").get<std::int64_t>())["enable"], 0);
  // Three successful creates, three rows: the refused duplicate left nothing behind.
  EXPECT_EQ(count("subnetworks"), 3);
}

TEST_F(SubnetworksApiTest, CreateRefusesBodiesOfTheWrongShape) {
  // The first text answers a body without the key, including null and an array, which have no keys
  // at all. The second answers a key that is present but null or blank.
  const std::string missing = "Отсутствует обязательное поле 'ip'.";
  const std::string empty = "Поле 'ip' пустое или содержит только пробелы.";
  struct Case {
    std::string body;
    std::string error;
  };
  // The later cases carry a usable ip, so the error they get can only come from the other field.
  // Types are strict: neither the text "false" nor the number 0 passes as a boolean.
  const Case cases[] = {
      {"{}", missing},
      {"null", missing},
      {R"(["10.0.0.1"])", missing},
      {R"({"name": "x"})", missing},
      {R"({"ip": "   "})", empty},
      {R"({"ip": null})", empty},
      {R"({"ip": 10})", "Поле 'ip' должно быть строкой."},
      {R"({"ip": "10.0.0.1", "name": 5})", "Поле 'name' должно быть строкой."},
      {R"({"ip": "10.0.0.1", "password": ["x"]})", "Поле 'password' должно быть строкой."},
      {R"({"ip": "10.0.0.1", "enable": "false"})",
       "Поле 'enable' должно быть логическим значением."},
      {R"({"ip": "10.0.0.1", "enable": 0})", "Поле 'enable' должно быть логическим значением."},
  };
  for (const Case& c : cases) {
    HttpReply r = send(http::verb::post, kBase, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }
  // Checked once after the loop: a single stored row from any of the refused bodies would fail it.
  EXPECT_EQ(count("subnetworks"), 0);
}

TEST_F(SubnetworksApiTest, ListIsInIdOrderWithHttpDatesAndNoPasswords) {
  HttpReply none = send(http::verb::get, kBase);
  EXPECT_EQ(none.status, 200u);
  // An empty table is answered with 200 and an empty array, not with null or an error.
  EXPECT_EQ(none.json(), json::array());

  // Stored in the order 5, 2, 9, so an answer in order of insertion would differ from the expected
  // 2, 5, 9.
  insert("10.0.5.0/24", "five", "secret-5", true, "2025-01-27 14:03:05.123456", std::int64_t{5});
  insert("10.0.2.0/24", nullptr, "secret-2", false, "2024-12-31 23:59:59", std::int64_t{2});
  insert("10.0.9.9", "nine", nullptr, true, "2025-07-01 00:00:00", std::int64_t{9});
  HttpReply r = send(http::verb::get, kBase);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compares whole objects, so an extra key fails as well. The stored 0 and 1 come back as
  // booleans, and the fraction of a second is dropped: 14:03:05.123456 becomes 14:03:05 GMT.
  EXPECT_EQ(r.json(), json::parse(R"([
    {"id": 2, "enable": false, "ip": "10.0.2.0/24", "name": null,
     "timestamp": "Tue, 31 Dec 2024 23:59:59 GMT"},
    {"id": 5, "enable": true, "ip": "10.0.5.0/24", "name": "five",
     "timestamp": "Mon, 27 Jan 2025 14:03:05 GMT"},
    {"id": 9, "enable": true, "ip": "10.0.9.9", "name": "nine",
     "timestamp": "Tue, 01 Jul 2025 00:00:00 GMT"}])"));
  // Searches the raw text, because the seeded passwords begin with "secret" and would be found
  // under any key.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(SubnetworksApiTest, UpdateChangesOnlyTheGivenColumnsAndNeverThePassword) {
  std::int64_t id = insert("10.2.0.0/24", "N", "pw");
  // A second row that no request names; comparing it at the end catches an update that reaches
  // beyond its id.
  std::int64_t bystander = insert("10.3.0.0/24", "M", "pw3");
  json bystander_row = row(bystander);
  json before = row(id);

  HttpReply off = put(id, {{"enable", false}});
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json(), (json{{"message", "Подсеть 10.2.0.0/24 успешно обновлена"},
                              {"id", id},
                              {"enable", false},
                              {"ip", "10.2.0.0/24"},
                              {"name", "N"},
                              {"timestamp", "Mon, 27 Jan 2025 14:03:05 GMT"}}));
  // Starts as a copy of the stored row and is edited along with each accepted request. Columns
  // that are not edited here, password and timestamp among them, must therefore stay as they were
  // through the whole test.
  json expected = before;
  expected["enable"] = 0;
  EXPECT_EQ(row(id), expected);

  // A password alone counts as no change. The answer is the same 404 as for an unknown id, not the
  // 400 for an empty body.
  HttpReply password_only = put(id, {{"password", "x"}});
  EXPECT_EQ(password_only.status, 404u);
  EXPECT_EQ(password_only.json(),
            (json{{"error", "Подсеть с данным ID не найдена или нет изменений."}}));
  EXPECT_EQ(row(id), expected);

  // The ip is trimmed, the name kept as sent, null leaves a column alone, and
  // a password sent alongside is still not stored.
  HttpReply moved =
      put(id, {{"ip", " 10.9.0.0/16 "}, {"name", " B "}, {"enable", nullptr}, {"password", "new"}});
  ASSERT_EQ(moved.status, 200u) << moved.body;
  // The message carries the new ip, already trimmed, not the one the row had before.
  EXPECT_EQ(moved.json()["message"], "Подсеть 10.9.0.0/16 успешно обновлена");
  EXPECT_FALSE(moved.json().contains("password"));
  expected["ip"] = "10.9.0.0/16";
  expected["name"] = " B ";
  EXPECT_EQ(row(id), expected);

  // A blank ip and a null name leave nothing to change.
  HttpReply nothing = put(id, {{"ip", "   "}, {"name", nullptr}});
  EXPECT_EQ(nothing.status, 404u);
  EXPECT_EQ(row(id), expected);
  EXPECT_EQ(row(bystander), bystander_row);
}

TEST_F(SubnetworksApiTest, UpdateRefusesEmptyOrWrongBodiesAndUnknownIds) {
  std::int64_t id = insert("10.4.0.0/24", "N", "pw");
  json before = row(id);
  const std::string no_data = "Нет данных для обновления.";
  struct Case {
    std::int64_t id;
    std::string body;
    unsigned status;
    std::string error;
  };
  // The refused bodies go to an existing id, so their 400 comes from the body alone. The array
  // holds a valid object and still counts as no data. Only one row exists, so id + 100 names none,
  // and its valid body gets the 404.
  const Case cases[] = {
      {id, "{}", 400, no_data},
      {id, "null", 400, no_data},
      {id, R"([{"enable": false}])", 400, no_data},
      {id, R"({"enable": "false"})", 400, "Поле 'enable' должно быть логическим значением."},
      {id, R"({"name": 1})", 400, "Поле 'name' должно быть строкой."},
      {id, R"({"ip": {"a": 1}})", 400, "Поле 'ip' должно быть строкой."},
      {id + 100, R"({"enable": false})", 404, "Подсеть с данным ID не найдена или нет изменений."},
  };
  for (const Case& c : cases) {
    HttpReply r = send(http::verb::put, kBase + "/" + std::to_string(c.id), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(row(id), before);
}

TEST_F(SubnetworksApiTest, DeleteRemovesTheEntryWithItsPowerWindowsOnly) {
  std::int64_t id = insert("10.5.0.0/24", "N", "pw");
  std::int64_t other = insert("10.6.0.0/24", "M", nullptr);
  // Two windows for the entry to be deleted and one for the other, so that both a delete that
  // stops after the first and one that takes too many are noticed.
  for (std::int64_t owner : {id, id, other})
    db::execute(
        "INSERT INTO jobs_schedulermanagement "
        "(status, id_ip, password, power_state, start_time, end_time, timestamp) "
        "VALUES (0, ?, NULL, 1, 100, 200, '2025-01-27 10:00:00')",
        {owner});

  HttpReply r = del(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), (json{{"message", "Подсеть 10.5.0.0/24 успешно удалена"}}));
  EXPECT_TRUE(row(id).is_null());
  EXPECT_FALSE(row(other).is_null());
  auto windows = db::query("SELECT id_ip FROM jobs_schedulermanagement");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["id_ip"], other);

  // An id that was just deleted and one that was never given out must get the same answer.
  for (std::int64_t gone : {id, other + 100}) {
    HttpReply missing = del(gone);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json(), (json{{"error", "Подсеть с данным ID не найдена."}}));
  }
}

TEST_F(SubnetworksApiTest, BodyNotSentAsJsonEndsInTheHandlersFailureAnswer) {
  std::int64_t id = insert("10.7.0.0/24", "N", "pw");
  json before = row(id);
  struct Case {
    http::verb verb;
    std::string target;
    std::string lead_in;
  };
  // The bodies sent below are valid JSON for both routes; only the text/plain content type makes
  // them fail.
  const Case cases[] = {
      {http::verb::post, kBase, "Ошибка создания подсети: "},
      {http::verb::put, kBase + "/" + std::to_string(id), "Ошибка обновления подсети: "},
  };
  for (const Case& c : cases) {
    HttpReply r = send(c.verb, c.target, R"({"ip": "10.8.0.0/24", "enable": false})", "text/plain");
    EXPECT_EQ(r.status, 500u) << c.target;
    std::string error = r.json().at("error").get<std::string>();
    // rfind with position 0 tests for a prefix. The answer's status is 500 while its text begins
    // with 415 after the lead-in; what follows the number is left unchecked.
    EXPECT_EQ(error.rfind(c.lead_in + "415", 0), 0u) << error;
  }
  EXPECT_EQ(count("subnetworks"), 1);
  EXPECT_EQ(row(id), before);
}

TEST_F(SubnetworksApiTest, StorageFailuresAnswer500WithTheRepositorysText) {
  std::int64_t id = insert("10.7.0.0/24", "N", "pw");
  const std::string target = kBase + "/" + std::to_string(id);
  struct Case {
    std::string trigger_event;
    http::verb verb;
    std::string target;
    std::string body;
    std::string error;
  };
  // Each expected text has three layers: the handler's lead-in, the repository's own sentence and
  // the message raised by the database.
  const Case cases[] = {
      {"INSERT", http::verb::post, kBase, R"({"ip": "10.8.0.0/24"})",
       "Ошибка создания подсети: Ошибка при создании Subnetworks: disk on fire"},
      {"UPDATE", http::verb::put, target, R"({"enable": false})",
       "Ошибка обновления подсети: Ошибка при обновлении Subnetworks: disk on fire"},
      {"DELETE", http::verb::delete_, target, "",
       "Ошибка удаления подсети: Ошибка при удалении Subnetworks: disk on fire"},
  };
  for (const Case& c : cases) {
    // The trigger makes the matching statement fail with a text known in advance. RAISE(ABORT)
    // also undoes the statement, so the row is still there for the following case.
    db::execute("CREATE TRIGGER fail BEFORE " + c.trigger_event +
                " ON subnetworks BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    HttpReply r = send(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, 500u) << c.trigger_event;
    EXPECT_EQ(r.json(), (json{{"error", c.error}}));
    // The same trigger name is used in each round, so the next CREATE would fail if this one
    // stayed.
    db::execute("DROP TRIGGER fail");
  }

  // A delete that the database skips without an error.
  db::execute("CREATE TRIGGER skip BEFORE DELETE ON subnetworks BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) skips the row without an error. The entry was there but is not removed, so the
  // answer is a 500 with its own text, not the 404 for an unknown id.
  HttpReply skipped = del(id);
  EXPECT_EQ(skipped.status, 500u);
  EXPECT_EQ(skipped.json(), (json{{"error", "Не удалось удалить подсеть."}}));
  db::execute("DROP TRIGGER skip");

  // Comes last, since nothing after it can use the table. The texts below show which step fails
  // first: create and delete fail while looking the entry up, update in the update itself.
  db::execute("DROP TABLE subnetworks");
  const std::string no_table = "no such table: subnetworks";
  const Case lost[] = {
      {"", http::verb::get, kBase, "",
       "Ошибка получения списка подсетей: Ошибка при получении списка Subnetworks: " + no_table},
      {"", http::verb::post, kBase, R"({"ip": "10.8.0.0/24"})",
       "Ошибка создания подсети: Ошибка при получении Subnetworks: " + no_table},
      {"", http::verb::put, target, R"({"enable": false})",
       "Ошибка обновления подсети: Ошибка при обновлении Subnetworks: " + no_table},
      {"", http::verb::delete_, target, "",
       "Ошибка удаления подсети: Ошибка при получении Subnetworks: " + no_table},
  };
  for (const Case& c : lost) {
    HttpReply r = send(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, 500u) << c.error;
    EXPECT_EQ(r.json(), (json{{"error", c.error}}));
  }
}

}  // namespace
}  // namespace velkor
