/*
 * Keeps the registry of electricity meters and turns their stored cumulative readings into
 * consumption figures. Handlers check the request, run database work through web::offload and
 * answer in JSON; the exported ones near the end just forward to coroutines in the unnamed
 * namespace. For hourly statistics, meter_stats sizes an HourlySeries from the window,
 * feed_readings streams rows into it in time order, and finish turns the hour slots into points,
 * in that order. The meter list instead compares each latest reading with one about an hour older.
 * Both figures come from avg_kwh_per_hour.
 */
#include "http/api/elmeters.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "db/sqlite.h"
#include "http/api/setting_fields.h"
#include "http/offload.h"
#include "settings/settings_repository.h"

namespace velkor::api {
namespace elmeters {
namespace {

// C++ division drops toward zero, which would put times below the zero point into the wrong hour.
// Here -7 / 2 gives q = -3 with a remainder, the signs differ, and the result is -4. The divisor
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Both timestamps are in seconds; the factor 3600 turns a rate per second into one per hour. From
// 100.0 to 101.5 over 1800 s the result is 1.5 / 1800 * 3600 = 3.0.
double avg_kwh_per_hour(double kw_now, std::int64_t timestamp_now, double kw_old,
                        std::int64_t timestamp_old) {
  if (timestamp_now - timestamp_old <= 0)
    throw std::invalid_argument("timestamp_now должен быть больше, чем timestamp_old");
  return (kw_now - kw_old) / static_cast<double>(timestamp_now - timestamp_old) * 3600.0;
}

// For a window from 10:20 to 13:40, first_ becomes 11:00 and last 13:00, so count_ is 3 and hours_
// gets five slots, 09:00 to 13:00. A start exactly on the hour stays where it is.
HourlySeries::HourlySeries(WallTime start, WallTime end) {
  first_ = floor_div(start + kHour - 1, kHour) * kHour;  // raised to its hour
  const WallTime last = floor_div(end, kHour) * kHour;
  // A window such as 10:20 to 10:50 raises its start to 11:00 and lowers its end to 10:00; it
  // holds no whole hour and gives no points.
  count_ = first_ > last ? 0 : (last - first_) / kHour + 1;
  // Two hours before the first point give its earlier reading.
  hours_.resize(static_cast<std::size_t>(count_ + 2));
}

// Readings outside the needed span are dropped, which also keeps the index below within hours_.
// The caller must feed in time order, because earliest is set once and never compared again.
void HourlySeries::add(const MeterReading& r) {
  if (r.at < first_needed() || r.at >= last_needed()) return;
  // The two hours before first_ give negative differences, hence floor_div: with first_ at 11:00,
  // a reading at 09:30 is -1.5 h, floored to -2, and lands in slot 0. Plain division would give
  // slot 1.
  Hour& hour = hours_[static_cast<std::size_t>(floor_div(r.at - first_, kHour) + 2)];
  // Time order: the first reading of an hour is its earliest; a later one
  // replaces the latest only when strictly later.
  if (!hour.earliest) hour.earliest = r;
  if (!hour.latest || r.at > hour.latest->at) hour.latest = r;
}

// Gives exactly count_ points, so hours without enough readings still appear, with zeros, and the
// ids run on without gaps.
std::vector<HourlyPoint> HourlySeries::finish() {
  std::vector<HourlyPoint> points;
  points.reserve(static_cast<std::size_t>(count_));
  for (std::int64_t i = 0; i < count_; ++i) {
    HourlyPoint p{i + 1, first_ + i * kHour, 0.0, 0.0, 0.0};
    // Point i stands for slot i + 2, as the slots begin two hours before first_. The slot between,
    // i + 1, is not read, so the two readings lie more than one hour and less than three apart on
    // the wall clock.
    const auto& previous = hours_[static_cast<std::size_t>(i)].latest;
    const auto& current = hours_[static_cast<std::size_t>(i + 2)].earliest;
    // Both readings are needed: with only the current one, its values are left at 0.0 too, not
    // just kwh.
    if (previous && current) {
      // The stored times are converted to seconds, the unit avg_kwh_per_hour expects. With 100 at
      // 09:58 and 103 at 11:02 the gap is 3840 s, and 3 / 3840 * 3600 = 2.8125 is rounded to 2.81.
      p.kwh = readings::round2(avg_kwh_per_hour(
          current->transformed_value, readings::unix_seconds_of(current->at),
          previous->transformed_value, readings::unix_seconds_of(previous->at)));
      p.original_value = readings::round2(current->original_value);
      p.transformed_value = readings::round2(current->transformed_value);
    }
    points.push_back(p);
  }
  return points;
}

// The same series from a list already in memory. The list is not sorted here, so it must come in
// time order.
std::vector<HourlyPoint> hourly_series(WallTime start, WallTime end,
                                       const std::vector<MeterReading>& readings) {
  HourlySeries series(start, end);
  for (const MeterReading& r : readings) series.add(r);
  return series.finish();
}

// The zero-padded fields make text order equal time order for four-digit years, which the SQL
// comparisons on the timestamp column depend on.
std::string wall_time_text(WallTime t) {
  // Floored so that micros is never negative: one unit before the zero point gives whole = -1 and
  // micros = kSecond - 1, not a fraction with a minus sign.
  const std::int64_t whole = floor_div(t, readings::kSecond);
  const std::int64_t micros = t - whole * readings::kSecond;
  std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm tm{};
  // The value already is local wall time, so it is split as though it were UTC; localtime_r would
  // apply the zone offset a second time.
  gmtime_r(&seconds, &tm);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                        tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  // Whole seconds get no fraction at all. The shorter text still sorts first, since "14:03:05" is
  // a prefix of "14:03:05.500000".
  if (micros != 0)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld",
                  static_cast<long long>(micros));
  return text;
}

}  // namespace elmeters

namespace {

using elmeters::WallTime;
using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;

constexpr const char* kReadingsLeadIn = "Ошибка при получении данных списка из stats_elmeter: ";
constexpr WallTime kHour = elmeters::HourlySeries::kHour;

web::Response refuse(const std::string& text) {
  return web::Response::error(text, 400);
}
web::Response failed(const char* lead_in, const std::exception& e) {
  return web::Response::error(std::string(lead_in) + e.what(), 500);
}
web::Response message(const std::string& text, unsigned status = 200) {
  return web::Response::json(json{{"message", text}}, status);
}

// An absent parameter gives an empty optional, which lets list_readings fall back to a default and
// meter_stats refuse the request.
std::optional<std::int64_t> query_param(const web::Request& request, const char* name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return readings::whole_number_param(it->second);
}

// Throws rather than skipping the row, so one unreadable timestamp fails the whole request that
// meets it.
WallTime stored_time(std::string_view text) {
  auto at = readings::parse_wall_time(std::string(text));
  if (!at) throw std::runtime_error("некорректное время записи: " + std::string(text));
  return *at;
}

// ------------------------------------------------------------- values

json member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

bool has(const json& body, const char* key) {
  return body.is_object() && body.contains(key);
}

// null, false, 0, "", [] or {}: a body that carries nothing.
bool falsy(const json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  if (body.is_array() || body.is_object()) return body.empty();
  return false;
}

std::string must_be_whole(const std::string& key) {
  return "Поле '" + key + "' должно быть целым числом.";
}
std::string must_be_number(const std::string& key) {
  return "Поле '" + key + "' должно быть числом.";
}
std::string must_be_text(const std::string& key) {
  return "Поле '" + key + "' должно быть строкой.";
}
constexpr const char* kEnableNotBool = "Поле 'enable' должно быть булевым.";

enum class Kind { kFlag, kWhole, kReal, kText };

// Returns the refusal text, or nothing when the value fits. The flag case ignores key, because its
// text names 'enable' outright.
std::optional<std::string> kind_refusal(const std::string& key, Kind kind, const json& value) {
  switch (kind) {
    case Kind::kFlag:
      if (!value.is_boolean()) return std::string(kEnableNotBool);
      break;
    case Kind::kWhole:
      if (!whole_number(value)) return must_be_whole(key);
      break;
    case Kind::kReal:
      // Integers pass as well: a max_kwh of 100 is as good as 100.5.
      if (!value.is_number()) return must_be_number(key);
      break;
    case Kind::kText:
      if (!value.is_string()) return must_be_text(key);
      break;
  }
  return std::nullopt;
}

std::string meter_not_found(std::int64_t id) {
  return "Электрический счетчик с ID " + std::to_string(id) + " не найден.";
}

// ------------------------------------------------------ configs_elmeters

awaitable<web::Response> configs_module(web::Request&) {
  try {
    auto work = [] { return SettingsRepository::get_bool(ConfigKey::MODULE_ELMETERS_ENABLED); };
    bool enable = co_await web::offload(work);
    co_return web::Response::json(json{{"enable", enable}});
  } catch (const std::exception& e) {
    co_return failed("Ошибка получения данных модуля elmeters: ", e);
  }
}

awaitable<web::Response> update_module(web::Request& request) {
  try {
    json body = request.json();
    if (!has(body, "enable")) co_return refuse("Отсутствует обязательное поле 'enable'.");
    const json& value = body.at("enable");
    if (!value.is_boolean()) co_return refuse(kEnableNotBool);
    // Copied out of the body, so the lambda can hold it by value and the reply can repeat what was
    // stored.
    const bool enable = value.get<bool>();
    auto work = [enable] {
      return SettingsRepository::set(ConfigKey::MODULE_ELMETERS_ENABLED, enable);
    };
    bool saved = co_await web::offload(work);
    if (!saved) co_return web::Response::error("Не удалось сохранить конфигурацию.", 500);
    co_return web::Response::json(
        json{{"message", "Модуль elmeters успешно обновлён."}, {"enable", enable}});
  } catch (const std::exception& e) {
    co_return failed("Ошибка обновления модуля elmeters: ", e);
  }
}

awaitable<web::Response> list_meters(web::Request&) {
  try {
    auto work = [] { return db::ElmetersRepository::list_all(); };
    std::vector<db::EquipmentRecord> rows = co_await web::offload(work);
    json answer = json::array();
    for (const auto& row : rows) answer.push_back(json(row));
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed("Ошибка получения конфигурации электрических счетчиков: ", e);
  }
}

awaitable<web::Response> create_meter(web::Request& request) {
  try {
    json body = request.json();
    const json number = member(body, "number");
    // Presence is tested against null, not by falsy, so a number of 0 is not taken for a missing
    // one.
    if (falsy(body) || number.is_null())
      co_return refuse("Отсутствует обязательное поле 'number' или оно равно null.");
    const json topic = member(body, "topic");
    // An empty topic counts as missing, while a topic of another type goes on to the kind check
    // and gets that message.
    if (topic.is_null() || (topic.is_string() && topic.get_ref<const std::string&>().empty()))
      co_return refuse("Отсутствует обязательное поле 'topic'.");
    const json ratio = member(body, "transformation_ratio");
    if (ratio.is_null()) co_return refuse("Отсутствует обязательное поле 'transformation_ratio'.");
    const json max_kwh = member(body, "max_kwh");
    if (max_kwh.is_null()) co_return refuse("Отсутствует обязательное поле 'max_kwh'.");
    // Values of another kind than their column are refused before the store
    // sees them.
    if (auto r = kind_refusal("number", Kind::kWhole, number)) co_return refuse(*r);
    if (auto r = kind_refusal("topic", Kind::kText, topic)) co_return refuse(*r);
    if (auto r = kind_refusal("transformation_ratio", Kind::kWhole, ratio)) co_return refuse(*r);
    if (auto r = kind_refusal("max_kwh", Kind::kReal, max_kwh)) co_return refuse(*r);

    // Dereferenced without a test because the kind checks above have already refused values for
    // which whole_number is empty.
    const std::int64_t number_value = *whole_number(number);
    const std::string topic_text = topic.get<std::string>();
    const std::int64_t ratio_value = *whole_number(ratio);
    const double max_value = max_kwh.get<double>();
    // The duplicate check and the insert in one write transaction, so two
    // requests with one number cannot both pass the check.
    auto work = [&]() -> std::optional<std::int64_t> {
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      // Leaves without reaching commit; the empty id is what the handler turns into the 400 below.
      if (db::ElmetersRepository::get_by_number(number_value)) return std::nullopt;
      std::int64_t id =
          db::ElmetersRepository::create(true, number_value, topic_text, ratio_value, max_value);
      tx.commit();
      return id;
    };
    std::optional<std::int64_t> id = co_await web::offload(work);
    if (!id)
      co_return refuse("Электрический счетчик с номером " + std::to_string(number_value) +
                       " уже существует.");
    co_return message("Электрический счетчик " + std::to_string(*id) + " успешно создан.", 201);
  } catch (const std::exception& e) {
    co_return failed("Ошибка создания электрического счетчика: ", e);
  }
}

awaitable<web::Response> update_meter(web::Request& request) {
  try {
    const std::int64_t id = request.int_param("id");
    json body = request.json();
    if (falsy(body)) co_return refuse("Нет данных для обновления.");
    struct Column {
      const char* key;
      Kind kind;
    };
    // The accepted keys, in the order in which their refusals take precedence. Other keys in the
    // body, an id for instance, are ignored and never reach the repository.
    static const Column kAccepted[] = {{"enable", Kind::kFlag},
                                       {"number", Kind::kWhole},
                                       {"topic", Kind::kText},
                                       {"transformation_ratio", Kind::kWhole},
                                       {"max_kwh", Kind::kReal}};
    json values = json::object();
    std::optional<std::string> refusal;
    for (const Column& c : kAccepted) {
      // Uses has and not member: an absent key means leave the column alone, while an explicit
      // null is a sent value and goes to the kind check.
      if (!has(body, c.key)) continue;
      const json& value = body.at(c.key);
      // Only the first refusal is kept. With a wrong enable and a wrong topic, the answer speaks
      // of enable, whatever their order in the body.
      if (!refusal) refusal = kind_refusal(c.key, c.kind, value);
      values[c.key] = value;
    }
    // Reached by a body that is not empty but names no accepted key, for example {"name": "x"}, or
    // by an array with elements.
    if (values.empty()) co_return refuse("Нет полей для обновления.");
    if (refusal) co_return refuse(*refusal);
    auto work = [&] { return db::ElmetersRepository::update(id, values); };
    bool found = co_await web::offload(work);
    if (!found) co_return web::Response::error(meter_not_found(id), 404);
    co_return message("Электрический счетчик " + std::to_string(id) + " успешно обновлён.");
  } catch (const std::exception& e) {
    co_return failed("Ошибка обновления электрического счетчика: ", e);
  }
}

awaitable<web::Response> delete_meter(web::Request& request) {
  try {
    const std::int64_t id = request.int_param("id");
    auto work = [id] { return db::ElmetersRepository::remove(id); };
    bool removed = co_await web::offload(work);
    // The repository's false is read as no such meter, so a second delete of the same id answers
    // 404.
    if (!removed) co_return web::Response::error(meter_not_found(id), 404);
    co_return message("Электрический счетчик " + std::to_string(id) + " успешно удалён.");
  } catch (const std::exception& e) {
    co_return failed("Ошибка удаления электрического счетчика: ", e);
  }
}

// --------------------------------------------------------------- elmeters

struct StoredReading {
  WallTime at;
  double transformed_value;
};

// The meter's reading of greatest time not after `at`, or failing that the
// one of smallest time after it (equal times: the later inserted first, the
// earlier inserted second).
std::optional<StoredReading> reading_near(std::int64_t meter, WallTime at) {
  const std::string text = elmeters::wall_time_text(at);
  auto row = db::query_one(
      "SELECT \"timestamp\", \"transformed_value\" FROM \"stats_elmeter\" WHERE "
      "\"elmeter_id\" = ? AND \"timestamp\" <= ? ORDER BY \"timestamp\" DESC, \"id\" DESC "
      "LIMIT 1",
      {meter, text});
  // Falls forward when the history is shorter than asked: with at = 11:00 and readings from 11:20
  // on, the 11:20 one is returned. The caller must therefore not assume an age of at least an
  // hour.
  if (!row)
    row = db::query_one(
        "SELECT \"timestamp\", \"transformed_value\" FROM \"stats_elmeter\" WHERE "
        "\"elmeter_id\" = ? AND \"timestamp\" > ? ORDER BY \"timestamp\", \"id\" LIMIT 1",
        {meter, text});
  // A value that is not a number is treated as no reading; the search does not go on to another
  // row.
  if (!row || !row->at("transformed_value").is_number()) return std::nullopt;
  return StoredReading{stored_time(row->at("timestamp").get<std::string>()),
                       row->at("transformed_value").get<double>()};
}

// Runs up to three queries for a meter, so it belongs on the blocking pool, where list_readings
// calls it.
json meter_item(const db::EquipmentRecord& meter) {
  json item = json::object();
  for (const char* key : {"id", "number", "enable", "topic", "transformation_ratio", "max_kwh"})
    item[key] = meter.at(key);
  // Set before the lookup, so the item has the same keys on each return path; null tells "no
  // reading" from a true 0.
  item["original_value"] = nullptr;
  item["transformed_value"] = nullptr;
  item["timestamp"] = nullptr;
  item["kwh"] = nullptr;
  const std::int64_t id = meter.at("id").get<std::int64_t>();
  auto latest = db::ElmetersStatsRepository::get_latest_data(id);
  if (!latest) return item;
  const WallTime at = stored_time(latest->at("timestamp").get<std::string>());
  const double transformed = latest->at("transformed_value").get<double>();
  const std::int64_t seconds = readings::unix_seconds_of(at);
  item["original_value"] = readings::round2(latest->at("original_value").get<double>());
  item["transformed_value"] = readings::round2(transformed);
  item["timestamp"] = seconds;
  // For a latest reading of 1502.0 at 12:00 and an older one of 1500.6 at 10:50, kwh is 1.4 / 4200
  // * 3600 = 1.2.
  if (auto older = reading_near(id, at - kHour)) {
    const std::int64_t older_seconds = readings::unix_seconds_of(older->at);
    // A meter with a single reading gets that same reading back from the forward search. The times
    // are then equal, and this test leaves kwh null where avg_kwh_per_hour would throw.
    if (seconds > older_seconds)
      item["kwh"] = readings::round2(elmeters::avg_kwh_per_hour(
          transformed, seconds, older->transformed_value, older_seconds));
  }
  return item;
}

awaitable<web::Response> list_readings(web::Request& request) {
  try {
    auto work = [] {
      std::vector<json> items;
      for (const auto& meter : db::ElmetersRepository::list_all())
        items.push_back(meter_item(meter));
      return items;
    };
    // Items are built for the whole registry before the page is cut, so the cost follows the
    // number of meters and not per_page.
    std::vector<json> items = co_await web::offload(work);
    const std::size_t total = items.size();
    const std::int64_t page = query_param(request, "page").value_or(1);
    // Without per_page one page takes in all the meters; total stays the count before paging.
    const std::int64_t per_page =
        query_param(request, "per_page").value_or(static_cast<std::int64_t>(total));
    auto [first, last] = readings::page_bounds(total, page, per_page);
    json data = json::array();
    for (std::size_t i = first; i < last; ++i) data.push_back(std::move(items[i]));
    co_return web::Response::json(json{{"data", std::move(data)}, {"total", total}});
  } catch (const std::exception& e) {
    co_return failed("Ошибка получения списка электросчетчиков: ", e);
  }
}

// The meter's readings of [from, to) into the series, straight from a
// statement: one pass over the rows in time order, none of them held.
void feed_readings(std::int64_t meter, WallTime from, WallTime to,
                   elmeters::HourlySeries& series) {
  // Stored times are texts with a four-digit year: bounds outside the
  // years 1000 to 9999 would not compare with them as the times they name,
  // and no row lies there.
  static const WallTime kYear1000 = *readings::parse_wall_time("1000-01-01 00:00:00");
  static const WallTime kYear10000 = *readings::parse_wall_time("9999-12-31 23:59:59") +
                                     readings::kSecond;
  // Clamping also serves the text comparison in the query: a five-digit year would begin with 1
  // and sort before 2025.
  from = std::max(from, kYear1000);
  to = std::min(to, kYear10000);
  // Also taken when the window holds no whole hour, as first_needed and last_needed are then
  // equal.
  if (from >= to) return;
  try {
    db::Statement st(db::connection(),
                     "SELECT \"timestamp\", \"original_value\", \"transformed_value\" FROM "
                     "\"stats_elmeter\" WHERE \"elmeter_id\" = ? AND \"timestamp\" >= ? AND "
                     "\"timestamp\" < ? ORDER BY \"timestamp\", \"id\"");
    st.bind_all({meter, elmeters::wall_time_text(from), elmeters::wall_time_text(to)});
    sqlite3_stmt* raw = st.handle();
    while (st.step()) {
      // The text is fetched before its byte count, since fetching can convert the column and
      // change its size. The pointer lasts only until the next step; stored_time copies the text
      // and keeps no view of it.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      // A NULL column gives a null pointer and a length of 0, so an empty literal stands in to
      // keep the view valid.
      std::string_view stamp(text ? text : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      series.add({stored_time(stamp), sqlite3_column_double(raw, 1),
                  sqlite3_column_double(raw, 2)});
    }
  } catch (const std::exception& e) {
    // Adds the lead-in that names the table, covering bad timestamps as well as database errors.
    throw std::runtime_error(kReadingsLeadIn + std::string(e.what()));
  }
}

// The existence of the meter is not looked up: an id with no readings gets its full run of hours
// with zero values.
awaitable<web::Response> meter_stats(web::Request& request) {
  const std::int64_t meter = request.int_param("elmeter_id");
  const auto start = query_param(request, "start");
  const auto end = query_param(request, "end");
  if (!start || !end) co_return refuse("Параметры start и end обязательны");
  // Comes before the span test, so that the difference below is a positive length.
  if (*start >= *end) co_return refuse("start должен быть меньше end");
  // The series holds one point per hour: a window beyond a year (start=1
  // asks for every hour since 1970) is refused rather than built.
  if (*end - *start > elmeters::kMaxStatsSpanSeconds)
    co_return refuse("Период между start и end не может превышать 366 дней");
  // The series counts hours of the local clock, so both ends are converted first; an instant with
  // no wall time is refused here and never reaches the series.
  const auto from = readings::wall_time_of(*start);
  if (!from) co_return refuse("Параметр start вне допустимого диапазона дат");
  const auto to = readings::wall_time_of(*end);
  if (!to) co_return refuse("Параметр end вне допустимого диапазона дат");

  const WallTime window_start = *from, window_end = *to;
  // Captures plain values only, and the series lives wholly inside the work, so nothing is shared
  // with the server's thread.
  auto work = [meter, window_start, window_end] {
    elmeters::HourlySeries series(window_start, window_end);
    feed_readings(meter, series.first_needed(), series.last_needed(), series);
    json data = json::array();
    for (const auto& p : series.finish())
      data.push_back(json{{"id", p.id},
                          {"timestamp", readings::unix_seconds_of(p.hour)},
                          {"original_value", p.original_value},
                          {"transformed_value", p.transformed_value},
                          {"kwh", p.kwh}});
    return data;
  };
  // Not guarded: a failure here is the server's own 500.
  json data = co_await web::offload(work);
  // Read before data is moved into the reply; afterwards its size would no longer be the number of
  // points.
  const std::size_t total = data.size();
  co_return web::Response::json(json{{"data", std::move(data)}, {"total", total}});
}

}  // namespace

// Not a coroutine itself: it hands on the awaitable of the inner one, and so do the seven forwards
// after it.
awaitable<web::Response> get_configs_elmeters(web::Request& r) {
  return configs_module(r);
}
awaitable<web::Response> update_configs_elmeters(web::Request& r) {
  return update_module(r);
}
awaitable<web::Response> get_configs_topics_elmeters(web::Request& r) {
  return list_meters(r);
}
awaitable<web::Response> create_configs_topic_elmeters(web::Request& r) {
  return create_meter(r);
}
awaitable<web::Response> update_configs_topic_elmeters(web::Request& r) {
  return update_meter(r);
}
awaitable<web::Response> delete_configs_topic_elmeters(web::Request& r) {
  return delete_meter(r);
}
awaitable<web::Response> get_elmeters(web::Request& r) {
  return list_readings(r);
}
awaitable<web::Response> get_elmeter_stats(web::Request& r) {
  return meter_stats(r);
}

// The name in the placeholder is the key the handlers pass to int_param, so "id" here must match
// update_meter and delete_meter.
void register_configs_elmeters(web::Router& router) {
  const std::string base = "/api/configs/elmeters";
  router.add(http::verb::get, base, get_configs_elmeters);
  router.add(http::verb::put, base, update_configs_elmeters);
  router.add(http::verb::get, base + "/topics", get_configs_topics_elmeters);
  router.add(http::verb::post, base + "/topics", create_configs_topic_elmeters);
  router.add(http::verb::put, base + "/topics/<int:id>", update_configs_topic_elmeters);
  router.add(http::verb::delete_, base + "/topics/<int:id>", delete_configs_topic_elmeters);
}

// The stats route names its placeholder elmeter_id, which is what meter_stats asks for.
void register_elmeters(web::Router& router) {
  router.add(http::verb::get, "/api/elmeters", get_elmeters);
  router.add(http::verb::get, "/api/elmeters/<int:elmeter_id>/stats", get_elmeter_stats);
}

}  // namespace velkor::api
