/*
 * Holds the database layout as C++ data and creates it in the file. Small column builders feed
 * table(), which produces one CREATE TABLE text plus its index statements; build_schema lists the
 * tables and schema() keeps the result for the life of the process. init_db executes those
 * statements and then fetches every known setting, which needs the settings table to exist.
 * run_init_db wraps that in a process that reports a failure and then waits for SIGINT.
 */
#include "db/schema.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

#include "db/sqlite.h"
#include "log/logger.h"
#include "settings/settings_repository.h"

namespace velkor::db {
namespace {

// One column of a table being described. `decl` is everything after the name in CREATE TABLE,
// while `references` and `unique` only decide which index table() adds.
struct Col {
  std::string name;
  std::string decl;
  std::string references;  // parent table of a reference column
  bool unique = false;
};

// In these builders a _null suffix means that NOT NULL is left out; the type stays the same.
Col text(std::string n) {
  return {std::move(n), "TEXT NOT NULL", "", false};
}
Col text_null(std::string n) {
  return {std::move(n), "TEXT", "", false};
}
// SQLite does not enforce the 255; the declared type only gives the column text affinity.
Col varchar(std::string n) {
  return {std::move(n), "VARCHAR(255) NOT NULL", "", false};
}
Col varchar_null(std::string n) {
  return {std::move(n), "VARCHAR(255)", "", false};
}
Col integer(std::string n) {
  return {std::move(n), "INTEGER NOT NULL", "", false};
}
Col integer_null(std::string n) {
  return {std::move(n), "INTEGER", "", false};
}
Col real(std::string n) {
  return {std::move(n), "REAL NOT NULL", "", false};
}
Col real_null(std::string n) {
  return {std::move(n), "REAL", "", false};
}
// SQLite has no boolean storage class, so flags are declared as integers.
Col boolean(std::string n) {
  return {std::move(n), "INTEGER NOT NULL", "", false};
}
Col boolean_null(std::string n) {
  return {std::move(n), "INTEGER", "", false};
}
// DATETIME gives numeric affinity in SQLite, but a date-time text does not look like a number and
// so is stored as text.
Col datetime(std::string n = "timestamp") {
  return {std::move(n), "DATETIME NOT NULL", "", false};
}
// Marks a column built by another helper, as in unique(varchar("key")). The constraint is made by
// a separate unique index, not by the column declaration.
Col unique(Col c) {
  c.unique = true;
  return c;
}
// Declares an integer column that points at the parent's id. ON DELETE SET NULL needs `nullable`,
// since a NOT NULL column could not take the null. SQLite acts on these clauses only on
// connections with foreign key enforcement turned on.
Col ref(std::string n, const std::string& parent, const char* on_delete, bool nullable = false) {
  return {std::move(n),
          std::string(nullable ? "INTEGER" : "INTEGER NOT NULL") + " REFERENCES \"" + parent +
              "\" (\"id\") ON DELETE " + on_delete,
          parent, false};
}

// Assembles the statements for one table. `extra` is placed after the last column and before the
// closing parenthesis, so a table constraint passed in it must begin with a comma.
TableSchema table(const std::string& name, std::vector<Col> cols, const std::string& extra = "") {
  TableSchema t;
  t.name = name;
  // An INTEGER PRIMARY KEY is SQLite's rowid itself, so an insert without an id gets one assigned.
  // Because of IF NOT EXISTS, a column added to the description later does not reach a table that
  // is already in the file.
  t.create_sql = "CREATE TABLE IF NOT EXISTS \"" + name + "\" (\"id\" INTEGER NOT NULL PRIMARY KEY";
  for (const auto& c : cols) {
    t.create_sql += ", \"" + c.name + "\" " + c.decl;
    // The index is named table_column, for example "settings_key". Reference columns get a plain
    // index, which spares SQLite a scan of the child table when a parent row is deleted; a unique
    // column needs no second one.
    if (c.unique)
      t.indexes.push_back("CREATE UNIQUE INDEX IF NOT EXISTS \"" + name + "_" + c.name +
                          "\" ON \"" + name + "\" (\"" + c.name + "\")");
    else if (!c.references.empty())
      t.indexes.push_back("CREATE INDEX IF NOT EXISTS \"" + name + "_" + c.name + "\" ON \"" +
                          name + "\" (\"" + c.name + "\")");
  }
  t.create_sql += extra + ")";
  return t;
}

std::vector<TableSchema> build_schema() {
  std::vector<TableSchema> s;
  // The four value columns are nullable, so a row can leave any of them empty; the unique key
  // allows one row per setting.
  s.push_back(table("settings", {unique(varchar("key")), varchar("type"), integer_null("value_int"),
                                 real_null("value_float"), varchar_null("value_str"),
                                 boolean_null("value_bool")}));
  s.push_back(table("subnetworks", {boolean("enable"), varchar_null("name"), varchar("ip"),
                                    varchar_null("password"), datetime()}));
  s.push_back(table("elmeters", {unique(integer("number")), boolean("enable"), text("topic"),
                                 integer("transformation_ratio"), real("max_kwh"), datetime()}));
  {
    std::vector<Col> cols = {boolean("enable"), text("name")};
    // Each name gives two text columns, so "enabled" becomes topic_enabled_set and
    // topic_enabled_get, ten columns in all.
    for (const char* what : {"enabled", "target_temperature", "proportional_coefficient",
                             "integral_coefficient", "differential_coefficient"}) {
      cols.push_back(text(std::string("topic_") + what + "_set"));
      cols.push_back(text(std::string("topic_") + what + "_get"));
    }
    cols.push_back(datetime());
    s.push_back(table("pid_controllers", cols));
  }
  // Deleting a PID controller keeps its frequency changers and clears their reference, which is
  // why this reference is nullable.
  s.push_back(
      table("frequency_changers",
            {boolean("enable"), text("name"), integer("min_frequency"), integer("max_frequency"),
             ref("pid_controller_id", "pid_controllers", "SET NULL", true),
             text_null("topic_frequency_set"), text_null("topic_frequency_get"),
             text_null("topic_start_set"), text_null("topic_reset_set"),
             text_null("topic_mode_get"), text_null("topic_current_get"),
             text_null("topic_power_get"), text_null("topic_error_get"), datetime()}));
  // Creates sensors_voltage, sensors_current and sensors_power with identical columns. The
  // statistics loop further down builds its parent names from the same three words, so both lists
  // must agree.
  for (const char* kind : {"voltage", "current", "power"})
    s.push_back(table(
        std::string("sensors_") + kind,
        {text("name"), boolean("enable"), text("topic"), integer("coefficient"), datetime()}));
  s.push_back(table("sensors_humidity_groups",
                    {text("name"), real("success_humidity_min"), real("success_humidity_max"),
                     real("warning_humidity_min"), real("warning_humidity_max"), datetime()}));
  s.push_back(table("sensors_temperature_groups",
                    {text("name"), real("success_temp_min"), real("success_temp_max"),
                     real("warning_temp_min"), real("warning_temp_max"), datetime()}));
  // Sensors belong to their group: with CASCADE, deleting the group deletes them too.
  s.push_back(table("sensors_humidity",
                    {boolean("enable"), ref("group_id", "sensors_humidity_groups", "CASCADE"),
                     text("name"), text("topic"), datetime()}));
  // The unit is limited by a CHECK because SQLite ignores the length in VARCHAR(1). The text in
  // `extra` closes its own parentheses, and table() adds the one that ends the statement.
  s.push_back(table("sensors_temperature",
                    {boolean("enable"),
                     ref("group_id", "sensors_temperature_groups", "CASCADE"),
                     text("name"),
                     text("topic"),
                     {"unit", "VARCHAR(1) NOT NULL", "", false},
                     datetime()},
                    ", CHECK (\"unit\" IN ('C', 'F'))"));
  // The ratio is stored with each reading, so a later change in elmeters does not alter rows
  // already written.
  s.push_back(table("stats_elmeter", {text("topic"), ref("elmeter_id", "elmeters", "CASCADE"),
                                      real("original_value"), real("transformed_value"),
                                      real("transformation_ratio"), datetime()}));
  // "voltage" yields the table stats_sensors_voltage, whose sensor_voltage_id refers to
  // sensors_voltage. Deleting a sensor deletes its readings.
  for (const char* kind : {"voltage", "current", "power"})
    s.push_back(table(
        std::string("stats_sensors_") + kind,
        {text("topic"),
         ref(std::string("sensor_") + kind + "_id", std::string("sensors_") + kind, "CASCADE"),
         real("original_value"), real("transformed_value"), integer("coefficient"), datetime()}));
  // The sensor id is a plain integer without a reference here and in the humidity table below, so
  // readings stay when their sensor is deleted.
  s.push_back(table("stats_sensor_temperature",
                    {text("topic"), integer("id_sensor_temperature"), real("value"), datetime()}));
  s.push_back(table("stats_sensor_humidity",
                    {text("topic"), integer("id_sensor_humidity"), real("value"), datetime()}));
  // The flag picks the type of the value column: integer for "enabled", real for the other four.
  // Naming std::pair in the first entry fixes the element type, which lets the rest be bare
  // braces.
  for (auto [series, integral] : {std::pair{"enabled", true},
                                  {"target_temperature", false},
                                  {"proportional_coefficient", false},
                                  {"integral_coefficient", false},
                                  {"differential_coefficient", false}})
    s.push_back(table(std::string("stats_pid_controllers_") + series,
                      {text("topic"), ref("pid_controller_id", "pid_controllers", "CASCADE"),
                       integral ? integer("value") : real("value"), datetime()}));
  // The same pattern, with "mode" as the integer series.
  for (auto [series, integral] : {std::pair{"frequency", false},
                                  {"mode", true},
                                  {"current", false},
                                  {"power", false},
                                  {"error", false}})
    s.push_back(table(std::string("stats_frequency_changers_") + series,
                      {text("topic"), ref("frequency_changer_id", "frequency_changers", "CASCADE"),
                       integral ? integer("value") : real("value"), datetime()}));
  // Windows go with their subnetwork: deleting the subnetwork removes them through the cascade.
  s.push_back(
      table("jobs_schedulermanagement",
            {integer("status"), ref("id_ip", "subnetworks", "CASCADE"), text_null("password"),
             integer("power_state"), integer("start_time"), integer("end_time"), datetime()}));
  s.push_back(table("notificationignoredips", {unique(text("ip_addr")), boolean("enabled"),
                                               text_null("comment"), datetime()}));
  {
    // The nested loops add nine required columns, from config_stratum_0_url to
    // config_stratum_2_password.
    std::vector<Col> cols = {integer("status"), text("ip_addr"), text_null("password")};
    for (int i = 0; i < 3; ++i)
      for (const char* f : {"url", "username", "password"})
        cols.push_back(text("config_stratum_" + std::to_string(i) + "_" + f));
    cols.push_back(datetime());
    s.push_back(table("jobs_changeconfig", cols));
  }
  {
    // Only the address and the timestamp are required; every other column is nullable, so a
    // reading can be stored with whatever parts it has.
    std::vector<Col> cols = {text("ip_addr"),
                             integer_null("uptime"),
                             text_null("mac_addr"),
                             text_null("model"),
                             text_null("firmware"),
                             text_null("algorithm"),
                             real_null("hashrate"),
                             integer_null("expected_hashboards"),
                             integer_null("expected_chips"),
                             integer_null("expected_fans"),
                             real_null("temperature_avg"),
                             real_null("wattage"),
                             integer_null("total_chips")};
    for (const char* fan :
         {"fan_0_speed", "fan_1_speed", "fan_2_speed", "fan_3_speed", "fan_psu_speed"})
      cols.push_back(real_null(fan));
    // Six columns for each of slots 0 to 2, such as hashboard_slot_0_temp_chips.
    for (int i = 0; i < 3; ++i) {
      std::string p = "hashboard_slot_" + std::to_string(i) + "_";
      cols.push_back(real_null(p + "hashrate"));
      cols.push_back(real_null(p + "temp"));
      cols.push_back(real_null(p + "temp_chips"));
      cols.push_back(integer_null(p + "chips"));
      cols.push_back(integer_null(p + "expected_chips"));
      cols.push_back(text_null(p + "serial_number"));
    }
    // The same nine names as in jobs_changeconfig, but nullable here.
    for (int i = 0; i < 3; ++i)
      for (const char* f : {"url", "username", "password"})
        cols.push_back(text_null("config_stratum_" + std::to_string(i) + "_" + f));
    cols.push_back(integer_null("accepted"));
    cols.push_back(integer_null("rejected"));
    cols.push_back(datetime());
    s.push_back(table("stats_devices", cols));
  }
  return s;
}

// Written by the signal handler and read by the waiting loop. It sits at namespace scope because a
// handler passed to std::signal cannot capture anything.
std::atomic<bool> interrupted{false};

}  // namespace

// Built on the first call; C++ makes that initialization happen once even if several threads
// arrive together. The returned reference stays valid until the program ends.
const std::vector<TableSchema>& schema() {
  static const std::vector<TableSchema> tables = build_schema();
  return tables;
}

// Can be run again on an existing file, since the tables and indexes are created only where
// absent. A failure after the first connection attempt leaves through an exception, with the
// tables created so far still in place.
void init_db() {
  // A failure of this first attempt is only logged. The call after it sits outside the try, so if
  // that one fails too, the exception ends init_db.
  try {
    connection();
  } catch (const std::exception& e) {
    log::setup_logger("InitDB").warning(
        std::string("Не удалось повторно открыть соединение к БД: ") + e.what() +
        ". Работаем с уже открытым.");
  }
  Connection& c = connection();
  // A property of the file, kept across opens: readers no longer wait for
  // the writer, and one reading's insert costs no journal file of its own.
  // SQLite gives the -wal and -shm files the database file's mode.
  c.exec("PRAGMA journal_mode = WAL");
  // Each table comes before its indexes, which cannot be created without it.
  for (const auto& t : schema()) {
    c.exec(t.create_sql);
    for (const auto& index : t.indexes) c.exec(index);
  }
  {
    // One transaction covers the fetches for all keys, and the commit is reached only if none of
    // them throws. The returned rows are not used.
    Transaction tx;
    for (const auto& info : settings::all_keys()) settings::SettingsRepository::fetch_row(info.key);
    tx.commit();
  }
  log::setup_logger("InitDB").info("База данных и таблицы успешно созданы.");
  // Comes last because the steps above work on this thread's connection; the reference `c` must
  // not be used after it.
  close_thread_connection();
}

// Returns 0 whether or not initialization succeeded; a failure shows only in the log and on
// standard error. In both cases the process then stays alive until SIGINT.
int run_init_db() {
  log::Logger& logger = log::setup_logger("InitDB");
  logger.info("Инициализация модуля init_cache...");
  // Installed before the database work, so an interrupt during init_db only sets the flag. The
  // work runs to its end and the loop below then exits at once.
  std::signal(SIGINT, [](int) { interrupted = true; });
  try {
    init_db();
  } catch (const std::exception& e) {
    logger.error(std::string("Ошибка при инициализации базы данных: ") + e.what());
    // std::current_exception refers to the failure only while this handler is running, so it is
    // described here.
    std::cerr << log::describe(std::current_exception()) << std::endl;
  }
  while (!interrupted) std::this_thread::sleep_for(std::chrono::seconds(1));
  // Reached within about a second of the signal, because the flag is checked between one-second
  // sleeps.
  logger.info("init_cache процесс остановлен.");
  return 0;
}

}  // namespace velkor::db
