// The sensor configuration routes through the real server, client and
// database file: the order and texts of the checks, what each route stores,
// the module switches, and the group deletes that take their sensors along.
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "http/api/sensors_config.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/servers.h"

namespace velkor {
namespace {

using nlohmann::json;
using testing::HttpReply;

// Every test gets a new database and a running server with only the sensor configuration routes.
// Requests go over HTTP, while the helpers that count, read and insert rows go straight to the
// database, so a test can compare what a route answers with what it stored. Ids start at 1 in each
// table because the tables begin empty.
class SensorsConfigApiTest : public ::testing::Test {
 protected:
  // Static because it runs in the initialiser of server_, while the fixture object is still being
  // built.
  static web::App make_app() {
    web::App app;
    api::register_configs_humidity_sensors(app.router);
    api::register_humidity_groups(app.router);
    api::register_configs_temperature_sensors(app.router);
    api::register_temperature_groups(app.router);
    api::register_configs_current_sensors(app.router);
    api::register_configs_power_sensors(app.router);
    api::register_configs_voltage_sensors(app.router);
    return app;
  }

  // Takes the body as raw text so a test can send null, an array or any other shape. The content
  // type can be changed too, which the last test uses to make the handlers fail.
  HttpReply send(http::verb verb, const std::string& target, const std::string& body = "",
                 const std::string& content_type = "application/json") {
    return testing::http_request(server_.port(), verb, target, body, content_type);
  }
  HttpReply get(const std::string& target) { return send(http::verb::get, target); }
  HttpReply post(const std::string& target, const json& body) {
    return send(http::verb::post, target, body.dump());
  }
  HttpReply put(const std::string& target, const json& body) {
    return send(http::verb::put, target, body.dump());
  }
  HttpReply del(const std::string& target) { return send(http::verb::delete_, target); }

  static std::int64_t count(const std::string& table) {
    // COUNT(*) returns a row even for an empty table, so the optional can be dereferenced without
    // a check. A table that does not exist is a different matter: the query itself fails.
    return db::query_one("SELECT COUNT(*) AS n FROM " + table)->at("n").get<std::int64_t>();
  }
  static json row(const std::string& table, std::int64_t id) {
    // Gives JSON null when there is no such row, so comparing with an expected object fails
    // cleanly instead of throwing.
    return db::query_one("SELECT * FROM " + table + " WHERE id = ?", {id}).value_or(json());
  }
  static std::int64_t insert_group(const std::string& table, const std::string& name) {
    // The values are given by position, and this works for both climate kinds because their group
    // tables have the same layout: id, name, four bounds, timestamp. NULL in the first place lets
    // SQLite assign the id. A new column in either table breaks this statement.
    db::execute(
        "INSERT INTO " + table + " VALUES (NULL, ?, 10.0, 30.0, 5.0, 35.0, '2025-01-27 10:00:00')",
        {name});
    // Valid only straight after the insert and on the same connection; another insert in between
    // would change the answer.
    return db::connection().last_insert_id();
  }

  // Keep the database declared before the server. Members are built in this order and destroyed in
  // reverse, so the tables exist before the first request and outlast the server.
  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
};

// Each electrical kind: its path, its word in the texts and its tables.
struct Electrical {
  std::string base;
  // The Russian word in the form that follows "Датчик" in the messages, as in "Датчик тока 1
  // успешно создан."
  std::string word;
  // The name used in the switch's messages, which stays in English: "Модуль current успешно
  // обновлён."
  std::string module;
  std::string table;
  std::string stats_table;
  // The column of the readings table that points back at the sensor.
  std::string stats_column;
};
const Electrical kElectrical[] = {
    {"/api/configs/current_sensors", "тока", "current", "sensors_current", "stats_sensors_current",
     "sensor_current_id"},
    {"/api/configs/power_sensors", "мощности", "power", "sensors_power", "stats_sensors_power",
     "sensor_power_id"},
    {"/api/configs/voltage_sensors", "напряжения", "voltage", "sensors_voltage",
     "stats_sensors_voltage", "sensor_voltage_id"},
};

TEST_F(SensorsConfigApiTest, ElectricalCreateChecksItsFieldsInOrder) {
  const std::string name = "Отсутствует обязательное поле 'name'.";
  const std::string topic = "Отсутствует обязательное поле 'topic'.";
  const std::string coefficient = "Отсутствует обязательное поле 'coefficient'.";
  struct Case {
    std::string body;
    std::string error;
  };
  // The checks run name, topic, coefficient, and the first failure is the whole answer. On create,
  // a null or an empty string counts as missing; a value of the wrong type gets its own text.
  // 1e300 is a valid JSON number but does not fit the whole-number column.
  const Case cases[] = {
      {"null", name},
      {"{}", name},
      {"[]", name},
      // An empty name is answered first, whatever else is missing.
      {R"({"name": "", "coefficient": null})", name},
      {R"({"topic": "t", "coefficient": 1})", name},
      {R"({"name": "A"})", topic},
      {R"({"name": "A", "topic": "", "coefficient": 1})", topic},
      {R"({"name": "A", "topic": "t"})", coefficient},
      {R"({"name": "A", "topic": "t", "coefficient": null})", coefficient},
      // Values of another kind than the column's.
      {R"({"name": 5, "topic": "t", "coefficient": 1})", "Поле 'name' должно быть строкой."},
      {R"({"name": "A", "topic": ["t"], "coefficient": 1})", "Поле 'topic' должно быть строкой."},
      {R"({"name": "A", "topic": "t", "coefficient": "2"})",
       "Поле 'coefficient' должно быть числом."},
      {R"({"name": "A", "topic": "t", "coefficient": true})",
       "Поле 'coefficient' должно быть числом."},
      {R"({"name": "A", "topic": "t", "coefficient": 1e300})",
       "Поле 'coefficient' вне допустимого диапазона."},
  };
  for (const Electrical& kind : kElectrical) {
    for (const Case& c : cases) {
      HttpReply r = send(http::verb::post, kind.base, c.body);
      EXPECT_EQ(r.status, 400u) << kind.base << " " << c.body;
      EXPECT_EQ(r.json(), (json{{"error", c.error}})) << kind.base << " " << c.body;
    }
    // Checked after all the cases, so one refused body that still stored a row is enough to fail.
    EXPECT_EQ(count(kind.table), 0) << kind.table;
  }
}

TEST_F(SensorsConfigApiTest, ElectricalCreateStoresAnEnabledSensorAndListsIt) {
  for (const Electrical& kind : kElectrical) {
    // 0 is a coefficient, not a missing one; "enable" in the body is not read.
    HttpReply zero =
        post(kind.base,
             {{"name", "Ввод 1"}, {"topic", "site/a"}, {"coefficient", 0}, {"enable", false}});
    ASSERT_EQ(zero.status, 201u) << zero.body;
    // Each kind numbers its sensors in its own table, so the id is 1 again on every pass of the
    // loop.
    EXPECT_EQ(zero.json(), (json{{"message", "Датчик " + kind.word + " 1 успешно создан."}}));
    HttpReply fraction =
        post(kind.base, {{"name", "Ввод 2"}, {"topic", "site/b"}, {"coefficient", 2.7}});
    ASSERT_EQ(fraction.status, 201u) << fraction.body;
    EXPECT_EQ(fraction.json(), (json{{"message", "Датчик " + kind.word + " 2 успешно создан."}}));

    json first = row(kind.table, 1);
    // The body asked for false, yet the row holds 1: a new electrical sensor starts enabled and
    // can be disabled only by an update.
    EXPECT_EQ(first["enable"], 1);
    EXPECT_EQ(first["coefficient"], 0);
    EXPECT_EQ(row(kind.table, 2)["coefficient"], 2);  // the fraction is dropped

    // The timestamp is overwritten so the whole list can be compared. The stored text has
    // microseconds; the answer gives an HTTP-style date in GMT without them.
    db::execute("UPDATE " + kind.table + " SET timestamp = '2025-01-27 14:03:05.123456'");
    HttpReply list = get(kind.base);
    ASSERT_EQ(list.status, 200u) << list.body;
    EXPECT_EQ(list.json(), json::parse(R"([
      {"id": 1, "enable": true, "name": "Ввод 1", "topic": "site/a", "coefficient": 0,
       "timestamp": "Mon, 27 Jan 2025 14:03:05 GMT"},
      {"id": 2, "enable": true, "name": "Ввод 2", "topic": "site/b", "coefficient": 2,
       "timestamp": "Mon, 27 Jan 2025 14:03:05 GMT"}])"))
        << kind.base;
  }
}

TEST_F(SensorsConfigApiTest, ElectricalUpdateAndDeleteNameTheirKind) {
  for (const Electrical& kind : kElectrical) {
    ASSERT_EQ(post(kind.base, {{"name", "A"}, {"topic", "t"}, {"coefficient", 1}}).status, 201u);
    const std::string one = kind.base + "/1";
    // The update and the delete share this wording for an unknown id, with only the number
    // changing.
    const std::string missing = "Датчик " + kind.word + " с ID 99 не найден.";
    struct Case {
      std::string target;
      std::string body;
      unsigned status;
      std::string error;
    };
    // An empty or null body is told apart from a body whose keys are all ones the route does not
    // accept, such as id and timestamp. Unlike create, an update answers a null name with the type
    // error, because a key that is present is taken as a value to store.
    const Case refused[] = {
        {one, "{}", 400, "Нет данных для обновления."},
        {one, "null", 400, "Нет данных для обновления."},
        {one, R"({"id": 5, "timestamp": "x"})", 400, "Нет полей для обновления."},
        {one, R"({"enable": "false"})", 400, "Поле 'enable' должно быть булевым."},
        {one, R"({"name": null})", 400, "Поле 'name' должно быть строкой."},
        {one, R"({"coefficient": "3"})", 400, "Поле 'coefficient' должно быть числом."},
        {kind.base + "/99", R"({"name": "B"})", 404, missing},
    };
    // A snapshot of the row, used twice: to show that refused updates changed nothing, and as the
    // base of the expected row after the accepted one.
    json before = row(kind.table, 1);
    for (const Case& c : refused) {
      HttpReply r = send(http::verb::put, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
      EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.target << " " << c.body;
    }
    // Compares every column, so a partly applied update would also be caught.
    EXPECT_EQ(row(kind.table, 1), before);

    // Only the accepted keys change; others in the body are ignored.
    HttpReply changed =
        put(one, {{"enable", false}, {"coefficient", 4.9}, {"topic", "t2"}, {"id", 7}});
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.json(), (json{{"message", "Датчик " + kind.word + " 1 успешно обновлён."}}));
    // Starting from the old row and changing three keys proves that the rest stayed as it was,
    // including the name and the id that the body tried to set to 7.
    json after = before;
    after["enable"] = 0;
    // 4.9 is cut to 4, not rounded to 5, the same as 2.7 becoming 2 on create.
    after["coefficient"] = 4;
    after["topic"] = "t2";
    EXPECT_EQ(row(kind.table, 1), after);

    // The readings go with the sensor.
    db::execute("INSERT INTO " + kind.stats_table + " (topic, " + kind.stats_column +
                ", original_value, transformed_value, coefficient, timestamp) "
                "VALUES ('t2', 1, 1.0, 4.0, 4, '2025-01-27 10:00:00')");
    HttpReply gone = del(one);
    ASSERT_EQ(gone.status, 200u) << gone.body;
    EXPECT_EQ(gone.json(), (json{{"message", "Датчик " + kind.word + " 1 успешно удалён."}}));
    EXPECT_EQ(count(kind.table), 0);
    EXPECT_EQ(count(kind.stats_table), 0);
    // A second delete answers 404 rather than success, so a caller can tell that nothing was
    // removed.
    HttpReply again = del(one);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.json(), (json{{"error", "Датчик " + kind.word + " с ID 1 не найден."}}));
  }
}

TEST_F(SensorsConfigApiTest, ModuleSwitchTakesOnlyJsonBooleansAndKeepsKindsApart) {
  for (const Electrical& kind : kElectrical) {
    const std::string module = kind.base + "/module";
    HttpReply initial = get(module);
    ASSERT_EQ(initial.status, 200u) << initial.body;
    EXPECT_EQ(initial.json(), (json{{"enable", true}}));  // the default

    const std::string missing = "Отсутствует обязательное поле 'enable'.";
    const std::string not_bool = "Поле 'enable' должно быть булевым.";
    // Here a null is a value of the wrong type, not a missing field, so only an absent key gives
    // the first text. The string "false" and the number 0 are refused rather than converted.
    const std::pair<std::string, std::string> refused[] = {
        {"null", missing},
        {"{}", missing},
        {R"({"on": true})", missing},
        {R"({"enable": "false"})", not_bool},
        {R"({"enable": 0})", not_bool},
        {R"({"enable": null})", not_bool},
    };
    for (const auto& [body, error] : refused) {
      HttpReply r = send(http::verb::put, module, body);
      EXPECT_EQ(r.status, 400u) << module << " " << body;
      EXPECT_EQ(r.json(), (json{{"error", error}})) << module << " " << body;
    }
    // None of the refused bodies may have touched the setting, so the default is still in force.
    EXPECT_EQ(get(module).json(), (json{{"enable", true}}));

    HttpReply off = put(module, {{"enable", false}});
    ASSERT_EQ(off.status, 200u) << off.body;
    // The answer carries the new state as well as the message, so a client need not ask again.
    EXPECT_EQ(off.json(), (json{{"message", "Модуль " + kind.module + " успешно обновлён."},
                                {"enable", false}}));
    EXPECT_EQ(get(module).json(), (json{{"enable", false}}));
  }
  // Each switch is its own setting.
  EXPECT_FALSE(
      settings::SettingsRepository::get_bool(settings::ConfigKey::MODULE_SENSORS_VOLTAGE_ENABLED));
  // The loop has left all three switches off. Turning on power alone must bring back power and
  // leave current off, which would fail if two kinds shared a setting.
  ASSERT_EQ(put("/api/configs/power_sensors/module", {{"enable", true}}).status, 200u);
  EXPECT_EQ(get("/api/configs/power_sensors/module").json(), (json{{"enable", true}}));
  EXPECT_EQ(get("/api/configs/current_sensors/module").json(), (json{{"enable", false}}));

  // A switch whose setting row is gone is not reported as saved.
  db::execute("DELETE FROM settings WHERE key = 'module_sensors_current_enabled'");
  // Saving changes an existing row and does not create one, so with the row deleted there is
  // nothing to change, and the route must answer 500 instead of a success text.
  HttpReply lost = put("/api/configs/current_sensors/module", {{"enable", true}});
  EXPECT_EQ(lost.status, 500u);
  EXPECT_EQ(lost.json(), (json{{"error", "Не удалось сохранить конфигурацию модуля current."}}));
}

// Each climate kind: its path, tables and the keys of its group bounds.
struct Climate {
  std::string base;
  std::string table;
  std::string groups_table;
  std::string label;  // the registry's table name in failure texts
  // Listed in the order the server checks them: success minimum and maximum, then warning minimum
  // and maximum. The group test uses the positions, so reordering the list breaks it.
  std::vector<std::string> bounds;
  // True for temperature only. It decides whether the unit is expected in answers and checked in
  // requests.
  bool unit;
};
const Climate kClimate[] = {
    {"/api/configs/humidity_sensors",
     "sensors_humidity",
     "sensors_humidity_groups",
     "Sensors_Humidity",
     {"success_humidity_min", "success_humidity_max", "warning_humidity_min",
      "warning_humidity_max"},
     false},
    {"/api/configs/temperature_sensors",
     "sensors_temperature",
     "sensors_temperature_groups",
     "Sensors_Temperature",
     {"success_temp_min", "success_temp_max", "warning_temp_min", "warning_temp_max"},
     true},
};

TEST_F(SensorsConfigApiTest, ClimateSensorCreateChecksItsFieldsInOrder) {
  const std::string unit = "Поле 'unit' должно быть 'C' или 'F'.";
  struct Case {
    std::string body;
    std::string humidity_error;
    // An empty string here means the temperature route gives the same text as the humidity one. An
    // empty humidity_error means something else: the case does not apply to humidity and is
    // skipped.
    std::string temperature_error;  // "": as humidity
  };
  // For name and topic alone, humidity asks for group_id while temperature asks for the unit
  // first. The unit must be exactly "C" or "F", so a small "c" is refused. group_id must be a JSON
  // whole number: both "1" and 1.5 fail.
  const Case cases[] = {
      {"null", "Поле 'name' обязательно.", ""},
      {"{}", "Поле 'name' обязательно.", ""},
      {R"({"name": "", "topic": "", "group_id": null})", "Поле 'name' обязательно.", ""},
      {R"({"name": "a"})", "Поле 'topic' обязательно.", ""},
      {R"({"name": "a", "topic": null, "unit": "C"})", "Поле 'topic' обязательно.", ""},
      // The unit comes after the topic and before the group.
      {R"({"name": "a", "topic": "t"})", "Поле 'group_id' обязательно.", unit},
      {R"({"name": "a", "topic": "t", "unit": "K", "group_id": 1})", "", unit},
      {R"({"name": "a", "topic": "t", "unit": "c", "group_id": 1})", "", unit},
      {R"({"name": "a", "topic": "t", "unit": "C"})", "Поле 'group_id' обязательно.", ""},
      {R"({"name": "a", "topic": "t", "unit": "F", "group_id": null})",
       "Поле 'group_id' обязательно.", ""},
      {R"({"name": "a", "topic": "t", "unit": "F", "group_id": "1"})",
       "Поле 'group_id' должно быть целым числом.", ""},
      {R"({"name": "a", "topic": "t", "unit": "F", "group_id": 1.5})",
       "Поле 'group_id' должно быть целым числом.", ""},
      {R"({"name": "a", "topic": "t", "unit": "F", "group_id": 1, "enable": "yes"})",
       "Поле 'enable' должно быть булевым.", ""},
  };
  for (const Climate& kind : kClimate) {
    for (const Case& c : cases) {
      // Humidity ignores the unit, so bodies that are wrong only in their unit would get past this
      // check and fail on something else.
      if (!kind.unit && c.humidity_error.empty()) continue;
      // Example: with an empty temperature_error, {"name": "a"} expects the topic text for both
      // kinds.
      const std::string& expected =
          kind.unit && !c.temperature_error.empty() ? c.temperature_error : c.humidity_error;
      HttpReply r = send(http::verb::post, kind.base, c.body);
      EXPECT_EQ(r.status, 400u) << kind.base << " " << c.body;
      EXPECT_EQ(r.json(), (json{{"error", expected}})) << kind.base << " " << c.body;
    }
    // A group that does not exist: the registry refuses, nothing is stored.
    HttpReply orphan =
        post(kind.base, {{"name", "a"}, {"topic", "t"}, {"unit", "C"}, {"group_id", 42}});
    EXPECT_EQ(orphan.status, 500u);
    // Only the route's lead-in and the registry's text are compared. What follows comes from the
    // database and is left open.
    EXPECT_EQ(orphan.json().at("error").get<std::string>().rfind(
                  "Ошибка создания датчика: Ошибка при создании " + kind.label + ": ", 0),
              0u)
        << orphan.body;
    EXPECT_EQ(count(kind.table), 0);
  }
}

TEST_F(SensorsConfigApiTest, ClimateSensorsAnswerWithTheStoredRow) {
  for (const Climate& kind : kClimate) {
    std::int64_t group = insert_group(kind.groups_table, "Холодный коридор");
    json body = {{"name", "Д1"}, {"topic", "site/t1"}, {"group_id", group}, {"unit", "F"}};
    HttpReply created = post(kind.base, body);
    ASSERT_EQ(created.status, 201u) << created.body;
    // A create answers with the sensor itself, not with a message as the electrical routes do.
    // There is no timestamp and no group name in it.
    json expected = {
        {"id", 1}, {"enable", true}, {"group_id", group}, {"name", "Д1"}, {"topic", "site/t1"}};
    // The humidity answer must not contain a unit even though the request sent one.
    if (kind.unit) expected["unit"] = "F";
    EXPECT_EQ(created.json(), expected);

    body["enable"] = false;
    body["name"] = "Д2";
    HttpReply disabled = post(kind.base, body);
    ASSERT_EQ(disabled.status, 201u) << disabled.body;
    // Unlike the electrical create, this one reads "enable" from the body; leaving it out, as the
    // first request did, gives true.
    EXPECT_EQ(disabled.json()["enable"], false);

    HttpReply list = get(kind.base);
    ASSERT_EQ(list.status, 200u);
    // The list adds the group's name to each sensor, a field the create and update answers do not
    // have. The copy keeps expected usable for the update check below.
    json listed = expected;
    listed["group_name"] = "Холодный коридор";
    ASSERT_EQ(list.json().size(), 2u) << list.body;
    EXPECT_EQ(list.json()[0], listed);

    // Updates: the unit is checked right after the empty body; unknown keys
    // alone leave nothing to change; a group that does not exist fails.
    const std::string one = kind.base + "/1";
    struct Case {
      std::string target;
      std::string body;
      unsigned status;
      std::string error;
    };
    // These hold for both kinds. The ones about the unit are added below, because the two kinds
    // answer the same body differently.
    std::vector<Case> refused = {
        {one, "{}", 400, "Нет данных для обновления."},
        {one, R"({"bogus": 1})", 400, "Нет полей для обновления."},
        {one, R"({"name": 1})", 400, "Поле 'name' должно быть строкой."},
        {kind.base + "/99", R"({"name": "x"})", 404, "Датчик с ID 99 не найден."},
    };
    if (kind.unit) {
      refused.push_back(
          {one, R"({"unit": "K", "name": "x"})", 400, "Поле 'unit' должно быть 'C' или 'F'."});
      // Sensor 99 does not exist, yet the answer is 400 and not 404: the unit is checked before
      // the sensor is looked up.
      refused.push_back(
          {kind.base + "/99", R"({"unit": "K"})", 400, "Поле 'unit' должно быть 'C' или 'F'."});
    } else {
      // Humidity sensors have no unit: the key is not accepted.
      refused.push_back({one, R"({"unit": "K"})", 400, "Нет полей для обновления."});
    }
    // No row is read after these, but the accepted update further down returns the full sensor and
    // would show any field a refused one had changed.
    for (const Case& c : refused) {
      HttpReply r = send(http::verb::put, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
      EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.target << " " << c.body;
    }
    // The route does not check the group itself; the database refuses the unknown id and the
    // answer is 500, as on create. The sensor keeps its group, which the full comparison after the
    // next update confirms.
    HttpReply moved = put(one, {{"group_id", 77}});
    EXPECT_EQ(moved.status, 500u);
    EXPECT_EQ(moved.json().at("error").get<std::string>().rfind(
                  "Ошибка обновления датчика: Ошибка при обновлении " + kind.label + ": ", 0),
              0u)
        << moved.body;

    // "extra" is ignored because accepted keys stand beside it. On its own an unknown key would be
    // refused, as the "bogus" case shows.
    json change = {{"name", "Д1*"}, {"enable", false}, {"extra", 1}};
    if (kind.unit) change["unit"] = "C";
    HttpReply changed = put(one, change);
    ASSERT_EQ(changed.status, 200u) << changed.body;
    expected["name"] = "Д1*";
    expected["enable"] = false;
    if (kind.unit) expected["unit"] = "C";
    // The answer is the row after the change, so the topic and group_id that were not sent must
    // still be there.
    EXPECT_EQ(changed.json(), expected);

    // The readings stay after the sensor is deleted.
    std::string stats = kind.unit ? "stats_sensor_temperature" : "stats_sensor_humidity";
    std::string column = kind.unit ? "id_sensor_temperature" : "id_sensor_humidity";
    // One reading for sensor 1, placed directly in the table, so the delete below can be shown to
    // leave it.
    db::execute("INSERT INTO " + stats + " (topic, " + column +
                ", value, timestamp) VALUES ('t', 1, 20.5, '2025-01-27 10:00:00')");
    HttpReply gone = del(one);
    ASSERT_EQ(gone.status, 200u) << gone.body;
    EXPECT_EQ(gone.json(), (json{{"message", "Датчик 1 успешно удалён."}}));
    // The opposite of the electrical kinds, where the readings are deleted with their sensor. Code
    // that joins these readings to sensors must allow for a sensor that is gone.
    EXPECT_EQ(count(stats), 1);
    HttpReply again = del(one);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.json(), (json{{"error", "Датчик с ID 1 не найден."}}));
  }
}

TEST_F(SensorsConfigApiTest, GroupsCheckNameThenBoundsInOrderAndStoreThemUncompared) {
  for (const Climate& kind : kClimate) {
    const std::string groups = kind.base + "/groups";
    json full = {{"name", "Зал"}};
    // A complete, acceptable group. The refused bodies below are made from it by spoiling one
    // field, so the error can only come from that field.
    for (const std::string& bound : kind.bounds) full[bound] = 1.5;

    // A null body and an empty object get the same answer, the one for a missing name.
    std::vector<std::pair<json, std::string>> refused = {
        {nullptr, "Поле 'name' обязательно."},
        {json::object(), "Поле 'name' обязательно."},
    };
    json no_name = full;
    no_name["name"] = "";
    refused.push_back({no_name, "Поле 'name' обязательно."});
    // Each bound missing or null in turn, the later ones missing too: the
    // first in order is named.
    for (std::size_t i = 0; i < kind.bounds.size(); ++i) {
      // For i = 2 the body holds the name and the first two bounds, so the third must be named
      // although the fourth is missing as well. With i = 0 only the name is sent.
      json body = {{"name", "Зал"}};
      for (std::size_t j = 0; j < i; ++j) body[kind.bounds[j]] = 1;
      refused.push_back({body, "Поле '" + kind.bounds[i] + "' обязательно."});
      // Here all the other bounds are present, so this shows that a null alone is treated as
      // missing.
      json with_null = full;
      with_null[kind.bounds[i]] = nullptr;
      refused.push_back({with_null, "Поле '" + kind.bounds[i] + "' обязательно."});
    }
    json text_bound = full;
    text_bound[kind.bounds[2]] = "5";
    refused.push_back({text_bound, "Поле '" + kind.bounds[2] + "' должно быть числом."});
    for (const auto& [body, error] : refused) {
      HttpReply r = post(groups, body);
      EXPECT_EQ(r.status, 400u) << groups << " " << body.dump();
      EXPECT_EQ(r.json(), (json{{"error", error}})) << groups << " " << body.dump();
    }
    EXPECT_EQ(count(kind.groups_table), 0);

    // A minimum above its maximum is stored as sent.
    json inverted = {{"name", "Зал"}};
    // The success pair is the inverted one: a minimum of 40 against a maximum of 10.25. The -5 and
    // the 0 also show that negative and zero bounds are accepted and that 0 is not taken for
    // missing.
    const double values[] = {40, 10.25, -5, 0};
    for (std::size_t i = 0; i < 4; ++i) inverted[kind.bounds[i]] = values[i];
    HttpReply created = post(groups, inverted);
    ASSERT_EQ(created.status, 201u) << created.body;
    // The answer must be what was sent plus the id, with no bound swapped or adjusted.
    json expected = inverted;
    expected["id"] = 1;
    EXPECT_EQ(created.json(), expected);
    EXPECT_EQ(get(groups).json(), json::array({expected}));

    // Three things in one request: a changed name, a changed bound and an unknown key, which is
    // ignored. The bounds not mentioned must keep their values.
    HttpReply renamed = put(groups + "/1", {{"name", "Зал 2"}, {kind.bounds[1], 50}, {"x", 1}});
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    expected["name"] = "Зал 2";
    expected[kind.bounds[1]] = 50.0;
    EXPECT_EQ(renamed.json(), expected);
    // A null bound in an update is a type error, while on create the same null is a missing field.
    const std::pair<std::string, std::pair<std::string, std::string>> update_refused[] = {
        {groups + "/1", {"{}", "Нет данных для обновления."}},
        {groups + "/1", {R"({"x": 1})", "Нет полей для обновления."}},
        {groups + "/1",
         {R"({")" + kind.bounds[0] + R"(": null})",
          "Поле '" + kind.bounds[0] + "' должно быть числом."}},
    };
    for (const auto& [target, c] : update_refused) {
      HttpReply r = send(http::verb::put, target, c.first);
      EXPECT_EQ(r.status, 400u) << c.first;
      EXPECT_EQ(r.json(), (json{{"error", c.second}})) << c.first;
    }
    HttpReply missing = put(groups + "/9", {{"name", "x"}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json(), (json{{"error", "Группа с ID 9 не найдена."}}));
    // The list still equals the state after the accepted update, so neither the refused updates
    // nor the one for group 9 left anything behind.
    EXPECT_EQ(get(groups).json(), json::array({expected}));
  }
}

TEST_F(SensorsConfigApiTest, DeletingAGroupTakesItsSensorsAndLeavesTheirReadings) {
  for (const Climate& kind : kClimate) {
    std::int64_t doomed = insert_group(kind.groups_table, "A");
    std::int64_t kept = insert_group(kind.groups_table, "B");
    // The order matters: sensors 1 and 2 go into the group to be deleted and sensor 3 into the
    // other. The reading inserted below belongs to sensor 1, one of those that will go.
    for (std::int64_t group : {doomed, doomed, kept}) {
      HttpReply r =
          post(kind.base, {{"name", "s"}, {"topic", "t"}, {"unit", "C"}, {"group_id", group}});
      ASSERT_EQ(r.status, 201u) << r.body;
    }
    std::string stats = kind.unit ? "stats_sensor_temperature" : "stats_sensor_humidity";
    std::string column = kind.unit ? "id_sensor_temperature" : "id_sensor_humidity";
    db::execute("INSERT INTO " + stats + " (topic, " + column +
                ", value, timestamp) VALUES ('t', 1, 20.5, '2025-01-27 10:00:00')");

    const std::string target = kind.base + "/groups/" + std::to_string(doomed);
    HttpReply gone = del(target);
    ASSERT_EQ(gone.status, 200u) << gone.body;
    EXPECT_EQ(gone.json(),
              (json{{"message", "Группа " + std::to_string(doomed) + " успешно удалена."}}));
    json left = get(kind.base).json();
    // Asserted rather than expected, because the next lines index the first element.
    ASSERT_EQ(left.size(), 1u) << left.dump();
    // Checking the group as well as the count shows that the right sensor survived, not just that
    // one did.
    EXPECT_EQ(left[0]["group_id"], kept);
    EXPECT_EQ(left[0]["group_name"], "B");
    EXPECT_EQ(count(kind.groups_table), 1);
    // The reading now refers to a sensor that no longer exists; deleting by way of the group
    // treats readings the same as deleting the sensor itself.
    EXPECT_EQ(count(stats), 1);

    HttpReply again = del(target);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.json(),
              (json{{"error", "Группа с ID " + std::to_string(doomed) + " не найдена."}}));
  }
}

TEST_F(SensorsConfigApiTest, FailuresAnswer500WithTheRoutesLeadIn) {
  // A body not sent as JSON: the handler's own failure answer.
  struct Case {
    http::verb verb;
    std::string target;
    std::string lead_in;
  };
  // Each lead-in names the route that failed, and the 415 after it comes from reading the body.
  // The answer's own status is still 500. The targets with id 1 do not exist, but the body is read
  // first, so no 404 appears.
  const Case not_json[] = {
      {http::verb::post, "/api/configs/current_sensors", "Ошибка создания датчика тока: 415"},
      {http::verb::put, "/api/configs/voltage_sensors/1",
       "Ошибка обновления датчика напряжения: 415"},
      {http::verb::put, "/api/configs/power_sensors/module", "Ошибка обновления модуля power: 415"},
      {http::verb::post, "/api/configs/humidity_sensors", "Ошибка создания датчика: 415"},
      {http::verb::put, "/api/configs/temperature_sensors/1", "Ошибка обновления датчика: 415"},
      {http::verb::post, "/api/configs/humidity_sensors/groups",
       "Ошибка создания группы датчиков: 415"},
      {http::verb::put, "/api/configs/temperature_sensors/groups/1",
       "Ошибка обновления группы датчиков: 415"},
  };
  for (const Case& c : not_json) {
    // The text is valid JSON, so the content type alone causes the failure.
    HttpReply r = send(c.verb, c.target, R"({"name": "x"})", "text/plain");
    EXPECT_EQ(r.status, 500u) << c.target;
    EXPECT_EQ(r.json().at("error").get<std::string>().rfind(c.lead_in, 0), 0u) << r.body;
  }

  // A lost table: the registry's text after the route's lead-in.
  db::execute("DROP TABLE sensors_power");
  db::execute("DROP TABLE sensors_humidity");
  // Dropping the settings as well prepares the switch checks at the end. From here on the database
  // cannot serve these routes, so keep any test of normal behaviour above this point.
  db::execute("DROP TABLE settings");
  const std::pair<std::string, std::string> lost[] = {
      {"/api/configs/power_sensors",
       "Ошибка получения конфигурации датчиков мощности: Ошибка при получении списка "
       "Sensors_Power: no such table: sensors_power"},
      {"/api/configs/humidity_sensors",
       "Ошибка получения списка датчиков: Ошибка при получении списка Sensors_Humidity: no "
       "such table: sensors_humidity"},
  };
  // The full text is compared here, down to SQLite's own "no such table" message, to show how the
  // route's, the registry's and the database's texts are joined.
  for (const auto& [target, error] : lost) {
    HttpReply r = get(target);
    EXPECT_EQ(r.status, 500u) << target;
    EXPECT_EQ(r.json(), (json{{"error", error}}));
  }
  // A delete on the lost table is a failure, not a 404: the route must not mistake an error for a
  // sensor that does not exist.
  HttpReply gone = del("/api/configs/power_sensors/1");
  EXPECT_EQ(gone.status, 500u);
  EXPECT_EQ(gone.json(), (json{{"error",
                                "Ошибка удаления датчика мощности: Ошибка при удалении "
                                "Sensors_Power: no such table: sensors_power"}}));
  // Without the settings table a switch reads its default, and cannot be written.
  EXPECT_EQ(get("/api/configs/voltage_sensors/module").json(), (json{{"enable", true}}));
  // This differs from the deleted setting row tested earlier. There the save found nothing to
  // change and gave a fixed text; here the lead-in is followed by the text of the failure.
  HttpReply unsaved = put("/api/configs/voltage_sensors/module", {{"enable", false}});
  EXPECT_EQ(unsaved.status, 500u);
  EXPECT_EQ(
      unsaved.json().at("error").get<std::string>().rfind("Ошибка обновления модуля voltage: ", 0),
      0u)
      << unsaved.body;
}

}  // namespace
}  // namespace velkor
