// The agent's database file: tables made and kept by the initialiser, the
// references between them, and the settings store over a real SQLite file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "db/schema.h"
#include "db/sqlite.h"
#include "settings/settings_repository.h"
#include "support/database.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using settings::SettingTypeError;

// Builds small databases, damages them with plain SQL and checks how init_db(), the schema's
// constraints and SettingsRepository respond. A test that needs a database makes a TempDatabase
// first; the free functions query() and execute() then work on that file, whose tables already
// exist unless the test asks for none. Two tests open further connections on the same file, to see
// what a reader gets during a write and whether file locks survive. table_names() reads the
// catalogue and supports the checks on which tables exist.
std::vector<std::string> table_names() {
  std::vector<std::string> names;
  // The catalogue also lists tables that SQLite makes for itself, so the expected count includes
  // any of those.
  for (auto& row : query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names.push_back(row["name"]);
  return names;
}

TEST(InitDb, FreshFileHasEveryTableAndTheSettingsInKeyOrder) {
  testing::TempDatabase database;
  EXPECT_EQ(table_names().size(), 32u);

  // Ordered by id, the rows come back as they were inserted, so row i can be compared with key i.
  auto rows = query("SELECT * FROM settings ORDER BY id");
  const auto& keys = settings::all_keys();
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(rows.size(), keys.size());
  ASSERT_EQ(rows.size(), 33u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& k = keys[i];
    EXPECT_EQ(rows[i]["key"], k.key_name);
    EXPECT_EQ(rows[i]["type"], k.type_name);
    json expected = std::visit(
        [](const auto& v) -> json {
          // SQLite has no boolean type: a true default comes back as the number 1, so it is
          // converted before comparing.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
            return v ? 1 : 0;
          else
            return v;
        },
        k.default_value);
    // Each value sits in the column named after its type, an int in value_int for instance, and
    // the three other value columns must be NULL.
    EXPECT_EQ(rows[i][std::string("value_") + k.type_name], expected) << k.key_name;
    for (const char* other : {"int", "float", "str", "bool"}) {
      if (std::string(other) != k.type_name) {
        EXPECT_TRUE(rows[i][std::string("value_") + other].is_null()) << k.key_name << " " << other;
      }
    }
  }
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::AGENT_TIMEZONE), "Без названия");
  // Cuts from the last colon, so only the port is compared: "host:9094" gives ":9094".
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_ADDRESS)
                .substr(SettingsRepository::get_str(ConfigKey::VELKOR_CLOUD_ADDRESS).rfind(':')),
            ":9094");

  // Only the agent's user may read the file: it holds passwords and tokens.
  struct stat st {};
  ASSERT_EQ(::stat(database_path().c_str(), &st), 0);
  // The mask removes the file-type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((database.root().path() / "var/lib/velkor/database").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InitDb, ASecondStartKeepsValuesAndAddsOnlyWhatIsMissing) {
  testing::TempDatabase database;
  // Differs from the default, so a second initialisation that overwrote it would be noticed.
  ASSERT_TRUE(SettingsRepository::set(ConfigKey::AGENT_NAME, std::string("Ферма 7")));
  execute(
      "INSERT INTO subnetworks (enable, name, ip, password, timestamp) VALUES (1, 'a', "
      "'10.0.0.0/24', NULL, ?)",
      {now_text()});
  // Together with the next line this leaves both kinds of gap: a missing table and a missing row.
  execute("DROP TABLE notificationignoredips");
  execute("DELETE FROM settings WHERE key = 'mqtt_address'");

  // TempDatabase has already initialised this file once, so this acts as the agent's second start.
  init_db();
  EXPECT_EQ(table_names().size(), 32u);
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::AGENT_NAME), "Ферма 7");
  EXPECT_EQ(query("SELECT * FROM subnetworks").size(), 1u);
  auto rows = query("SELECT key FROM settings ORDER BY id");
  EXPECT_EQ(rows.size(), 33u);
  // The new row gets the highest id, so it comes last here and not at its place in the key order.
  EXPECT_EQ(rows.back()["key"], "mqtt_address") << "a missing row is added with its default";
  EXPECT_EQ(SettingsRepository::get_str(ConfigKey::MQTT_ADDRESS), "");
}

TEST(Schema, ReferencesCascadeOrDetachAsDeclared) {
  testing::TempDatabase database;
  std::string t = now_text();
  // The tables are empty, so the first row gets id 1; the statements below rely on that and write
  // the number directly.
  execute(
      "INSERT INTO sensors_temperature_groups (name, success_temp_min, success_temp_max, "
      "warning_temp_min, warning_temp_max, timestamp) VALUES ('hall', 10, 30, 5, 35, ?)",
      {t});
  execute(
      "INSERT INTO sensors_temperature (enable, group_id, name, topic, unit, timestamp) "
      "VALUES (1, 1, 't1', 'hall/t1', 'C', ?)",
      {t});
  execute(
      "INSERT INTO stats_sensor_temperature (topic, id_sensor_temperature, value, timestamp) "
      "VALUES ('hall/t1', 1, 21.5, ?)",
      {t});
  // The group takes its sensor with it, but the reading stays, although the sensor id it holds no
  // longer exists.
  execute("DELETE FROM sensors_temperature_groups WHERE id = 1");
  EXPECT_TRUE(query("SELECT * FROM sensors_temperature").empty());
  EXPECT_EQ(query("SELECT * FROM stats_sensor_temperature").size(), 1u)
      << "readings outlive their sensor";

  std::vector<Value> pid = {std::int64_t{1}, std::string("pid")};
  std::string topics;
  // Adds 't0' to 't9'. The INSERT below names no columns, so the values must match the table in
  // number and order: 3 fixed values, 10 topics and the timestamp make 14.
  for (int i = 0; i < 10; ++i) {
    topics += ", 't" + std::to_string(i) + "'";
  }
  execute("INSERT INTO pid_controllers VALUES (1, 1, 'pid'" + topics + ", ?)", {t});
  execute(
      "INSERT INTO frequency_changers (enable, name, min_frequency, max_frequency, "
      "pid_controller_id, timestamp) VALUES (1, 'fc', 10, 50, 1, ?)",
      {t});
  // One row in each series table, so that finding them empty later can only be the result of the
  // delete.
  for (const char* series : {"enabled", "target_temperature", "proportional_coefficient",
                             "integral_coefficient", "differential_coefficient"})
    execute(std::string("INSERT INTO stats_pid_controllers_") + series +
                " (topic, pid_controller_id, value, timestamp) VALUES ('x', 1, 1, ?)",
            {t});
  // One delete with two different effects: the five series lose their rows, while the frequency
  // changer keeps its row and loses the reference.
  execute("DELETE FROM pid_controllers WHERE id = 1");
  auto fc = query_one("SELECT pid_controller_id FROM frequency_changers");
  ASSERT_TRUE(fc);
  EXPECT_TRUE((*fc)["pid_controller_id"].is_null()) << "the drive is detached, not deleted";
  for (const char* series : {"enabled", "target_temperature", "proportional_coefficient",
                             "integral_coefficient", "differential_coefficient"})
    EXPECT_TRUE(query(std::string("SELECT * FROM stats_pid_controllers_") + series).empty())
        << series;

  try {
    execute(
        "INSERT INTO sensors_temperature (enable, group_id, name, topic, unit, timestamp) "
        "VALUES (1, 1, 't', 'x', 'K', ?)",
        {t});
    FAIL() << "a unit other than C or F must be refused";
  } catch (const SqliteError& e) {
    // The group with id 1 is gone by now as well, so the text is checked to be sure that the unit
    // was refused and not the reference.
    EXPECT_NE(std::string(e.what()).find("CHECK constraint failed"), std::string::npos) << e.what();
  }
}

TEST(Schema, OnlyUniqueAndReferenceColumnsAreIndexed) {
  testing::TempDatabase database;
  for (const auto& table : table_names()) {
    std::set<std::string> allowed;
    // "from" is the column in this table that holds the reference; such columns may have a plain
    // index.
    for (auto& fk : query("PRAGMA foreign_key_list(\"" + table + "\")")) allowed.insert(fk["from"]);
    for (auto& index : query("PRAGMA index_list(\"" + table + "\")")) {
      auto cols = query("PRAGMA index_info(\"" + index["name"].get<std::string>() + "\")");
      // An index over several columns fails here, so looking at the first column is enough
      // afterwards.
      ASSERT_EQ(cols.size(), 1u);
      std::string column = cols[0]["name"];
      // Unique indexes enforce a rule, so they are accepted here and listed by name below.
      if (index["unique"] == 1) continue;
      EXPECT_TRUE(allowed.count(column)) << table << "." << column << " is indexed";
    }
  }
  // Indexes that SQLite creates by itself have no SQL text in the catalogue, so only those made by
  // a CREATE UNIQUE INDEX statement are found.
  auto unique = query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '%UNIQUE%' "
      "ORDER BY name");
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0]["name"], "elmeters_number");
  EXPECT_EQ(unique[1]["name"], "notificationignoredips_ip_addr");
  EXPECT_EQ(unique[2]["name"], "settings_key");
}

TEST(InitDb, TheFileIsInWalModeAndItsLogIsTheAgentsOnly) {
  testing::TempDatabase database;
  EXPECT_EQ(query_one("PRAGMA journal_mode")->at("journal_mode"), "wal");
  // Unlike the journal mode, this is not stored in the file; each connection has to set it.
  EXPECT_EQ(query_one("PRAGMA synchronous")->at("synchronous"), 1) << "NORMAL";
  // A committed write makes sure that the log files exist, and gives the one row that the second
  // reader must see.
  execute(
      "INSERT INTO stats_sensor_humidity (topic, id_sensor_humidity, value, timestamp) "
      "VALUES ('h', 1, 50, ?)",
      {now_text()});
  // The log holds recent writes of the file (passwords among them) until a
  // checkpoint: it must be no more readable than the file.
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((database_path() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // A second connection reads while the first one is in a write.
  Connection other(database_path());
  // Nothing commits this transaction before the read, so the row with 51 stays invisible to the
  // other connection: the count is 1, not 2.
  Transaction tx;
  execute(
      "INSERT INTO stats_sensor_humidity (topic, id_sensor_humidity, value, timestamp) "
      "VALUES ('h', 1, 51, ?)",
      {now_text()});
  Statement read(other, "SELECT count(*) FROM stats_sensor_humidity");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(std::get<std::int64_t>(read.column(0)), 1) << "the reader sees the last commit";
}

// Whether another process sees a read lock of this one on the file's
// shared-lock bytes (SQLite's lock layout: 510 bytes from 2^30 + 2).
bool others_see_our_shared_lock(const std::string& path) {
  // F_GETLK does not report locks of the process that asks, and a forked child does not inherit
  // them, so a child can see them as a stranger would.
  pid_t child = ::fork();
  if (child == 0) {
    // Opened in the child: closing it at exit cannot touch the parent's locks, which closing a
    // descriptor in this process would drop.
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock probe {};
    // A write lock conflicts with any other lock; a probe for a read lock would not notice another
    // reader.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;
    probe.l_len = 510;
    // 2 means that the probe itself failed, 0 that the range is free, 1 that a lock was seen.
    // _exit skips the exit handlers copied from the parent, which must run only there.
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed probe is recorded as a test failure, so it is not mistaken for "no lock".
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Connection, OpeningAnotherKeepsTheLocksOfThoseAlreadyOpen) {
  testing::TempDatabase database;
  // A connection in the middle of a read, as a request on another thread.
  Connection reader(database_path());
  // BEGIN alone takes no lock; the first step of the SELECT below does, and the open transaction
  // holds the read until COMMIT.
  reader.exec("BEGIN");
  Statement read(reader, "SELECT count(*) FROM settings");
  ASSERT_TRUE(read.step());
  // Shows first that the lock is there and visible, without which the same check after opening
  // another connection would prove nothing.
  ASSERT_TRUE(others_see_our_shared_lock(database_path()));
  // POSIX locks belong to the process: closing any descriptor of the file
  // drops them all, after which a closing connection may take itself for
  // the last one and reset the write-ahead log under the reader.
  Connection another(database_path());
  EXPECT_TRUE(others_see_our_shared_lock(database_path()))
      << "opening a connection dropped the locks of those already open";
  reader.exec("COMMIT");
}

TEST(DateTimeText, MicrosecondsAreKeptAndAZeroFractionIsLeftOut) {
  using namespace std::chrono;
  std::tm tm{};
  // Years count from 1900 and months from 0, so 125 and 0 mean January 2025.
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 27;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 5;
  // Leaves it to mktime to find out whether summer time applies on that date.
  tm.tm_isdst = -1;
  auto whole = system_clock::from_time_t(std::mktime(&tm));
  // mktime reads the fields as local time and the text shows local time again, so the result does
  // not depend on the machine's time zone.
  EXPECT_EQ(datetime_text(whole), "2025-01-27 14:03:05");
  EXPECT_EQ(datetime_text(whole + microseconds(123456)), "2025-01-27 14:03:05.123456");
  // 1200 microseconds are padded to six digits, .001200; without the zeros it would read as a
  // larger fraction.
  EXPECT_EQ(datetime_text(whole + microseconds(1200)), "2025-01-27 14:03:05.001200");
  // Here the same text is read as UTC and the fraction is dropped, so the number is fixed whatever
  // the local zone.
  EXPECT_EQ(datetime_as_utc_seconds("2025-01-27 14:03:05.123456"), 1737986585);
}

TEST(Settings, WithoutTheTableDefaultsAreAnsweredAndNothingIsCreated) {
  testing::TempDatabase database(/*create_tables=*/false);
  // Reading falls back to the built-in default when the table is missing, while set() below
  // throws.
  EXPECT_EQ(SettingsRepository::get_int(ConfigKey::MODULE_MINERS_DATA_MAX_TASKS), 50);
  EXPECT_TRUE(SettingsRepository::get_bool(ConfigKey::NOTIFICATIONS_SEND_ERRORS));
  EXPECT_TRUE(table_names().empty()) << "get must not create the table";
  std::string log = testing::read_file(testing::todays_log(database.root().path()));
  // The level and the message are searched for separately, because the text between them is not
  // part of this check.
  EXPECT_NE(log.find("[WARNING] ["), std::string::npos);
  EXPECT_NE(log.find("]: Таблица `settings` отсутствует. Использую значение по умолчанию для "
                     "`module_miners_data_max_tasks`."),
            std::string::npos)
      << log;
  try {
    SettingsRepository::set(ConfigKey::AGENT_NAME, std::string("x"));
    FAIL();
  } catch (const SettingTypeError&) {
    // Handlers are tried in order, so a type error ends up here and fails the test before the
    // general handler could accept it.
    FAIL() << "not a type error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Ошибка при сохранении настройки `agent_name`: no such table: settings");
  }
}

TEST(Settings, MissingRowsAreMadeByGetButNeverBySet) {
  testing::TempDatabase database;
  // One row for set() and one for get(), so neither call can repair the other's case.
  execute("DELETE FROM settings WHERE key IN ('agent_name', 'module_miners_data_delay')");
  // A missing row gives false, not an exception; only a missing table throws.
  EXPECT_FALSE(SettingsRepository::set(ConfigKey::AGENT_NAME, std::string("x")));
  EXPECT_FALSE(query_one("SELECT * FROM settings WHERE key = 'agent_name'"));
  // Returns the default of 10 and also stores the row, as the next line checks.
  EXPECT_EQ(SettingsRepository::get_int(ConfigKey::MODULE_MINERS_DATA_DELAY), 10);
  EXPECT_TRUE(query_one("SELECT * FROM settings WHERE key = 'module_miners_data_delay'"));
}

TEST(Settings, TypeRulesOnWriteAndOnRead) {
  testing::TempDatabase database;
  using K = ConfigKey;
  struct Refused {
    K key;
    settings::SettingValue value;
    const char* text;
  };
  // Each message names the type given and the type expected. The whole number 1 is refused for a
  // boolean key, although the reverse is allowed further down.
  const Refused refused[] = {
      {K::MODULE_MINERS_DATA_MAX_TASKS, std::string("50"),
       "Неверный тип для `module_miners_data_max_tasks`: str (ожидался int)"},
      {K::MODULE_MINERS_DATA_MAX_TASKS, 10.5,
       "Неверный тип для `module_miners_data_max_tasks`: float (ожидался int)"},
      {K::MQTT_ENABLED, std::int64_t{1}, "Неверный тип для `mqtt_enabled`: int (ожидался bool)"},
      {K::AGENT_NAME, true, "Неверный тип для `agent_name`: bool (ожидался str)"},
  };
  for (const auto& r : refused) {
    try {
      SettingsRepository::set(r.key, r.value);
      // Unlike FAIL, this does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << r.text;
    } catch (const SettingTypeError& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
  // The refused writes to this key left its default in place.
  EXPECT_EQ(SettingsRepository::get_int(K::MODULE_MINERS_DATA_MAX_TASKS), 50) << "nothing changed";
  // An array matches none of the setting types, so it is refused when converted from JSON.
  EXPECT_THROW(SettingsRepository::set_json(K::MODULE_MINERS_DATA_MAX_TASKS, json::array()),
               SettingTypeError);

  // A boolean counts as a whole number.
  EXPECT_TRUE(SettingsRepository::set(K::MODULE_MINERS_DATA_MAX_TASKS, true));
  // true is stored as 1, since the key holds whole numbers.
  EXPECT_EQ(SettingsRepository::get_int(K::MODULE_MINERS_DATA_MAX_TASKS), 1);
  EXPECT_TRUE(SettingsRepository::set_json(K::MQTT_ENABLED, json(true)));
  EXPECT_TRUE(SettingsRepository::get_bool(K::MQTT_ENABLED));

  // What the database holds must be of the key's type; NULL is no default.
  struct Stored {
    const char* sql;
    K key;
    const char* text;
  };
  // SQLite does not hold a column to its declared type: 'abc' and 1.5 stay as they are in
  // value_int, so get() has to check. In the first case the '7' in value_str must not be used in
  // place of the NULL.
  const Stored stored[] = {
      {"UPDATE settings SET value_int = NULL, value_str = '7' WHERE key = "
       "'module_miners_data_delay'",
       K::MODULE_MINERS_DATA_DELAY, "Для `module_miners_data_delay` ожидался `int`, а в БД `null`"},
      {"UPDATE settings SET value_int = 'abc' WHERE key = 'module_miners_data_ping_delay'",
       K::MODULE_MINERS_DATA_PING_DELAY,
       "Для `module_miners_data_ping_delay` ожидался `int`, а в БД `str`"},
      {"UPDATE settings SET value_int = 1.5 WHERE key = 'module_miners_data_miner_delay'",
       K::MODULE_MINERS_DATA_MINER_DELAY,
       "Для `module_miners_data_miner_delay` ожидался `int`, а в БД `float`"},
  };
  for (const auto& s : stored) {
    // The row has to exist for this, because get() would answer a missing row with the default and
    // no error.
    execute(s.sql);
    try {
      SettingsRepository::get(s.key);
      ADD_FAILURE() << s.text;
    } catch (const SettingTypeError& e) {
      EXPECT_STREQ(e.what(), s.text);
    }
  }
}

}  // namespace
}  // namespace velkor::db
