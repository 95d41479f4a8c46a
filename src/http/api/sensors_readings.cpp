/*
 * Answers the sensor readings API: for each sensor kind, a paged list with the latest reading and
 * a history of means per time bucket. Handlers are thin wrappers over templates, with small traits
 * structs choosing the repositories, scale and error texts. Database work is passed to
 * web::offload, and the JSON answer is built once it returns. Times are handled as WallTime,
 * microseconds of the local wall clock counted as if it were UTC, which matches the text
 * timestamps of the rows; they become Unix seconds only on the way out. The history path resolves
 * a window, streams its rows into a BucketAverager in time order and then calls finish().
 */
#include "http/api/sensors_readings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string_view>

#include "core/clock.h"
#include "db/sensor_stats_repository.h"
#include "db/sensors_repository.h"
#include "http/offload.h"

namespace velkor::api {
namespace readings {
namespace {

// Cap on the size of a parsed parameter. It leaves room in 64 bits for small steps such as page -
// 1, and page_bounds relies on it for its 128-bit products.
constexpr std::int64_t kParamLimit = 1'000'000'000'000'000'000;

// Division rounded toward negative infinity, so the remainder a - q * b is never negative for a
// positive b. floor_div(-1, 1000000) is -1 where plain division gives 0; times before 1970 need
// this to keep their fraction positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Midnight of 1 January of the year. timegm applies no zone shift, so the result is on the
// WallTime scale and can be compared with the other wall times here.
WallTime calendar_start(int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return static_cast<WallTime>(timegm(&tm)) * kSecond;
}

}  // namespace

// Accepts surrounding blanks, one optional sign and then decimal digits only: " -12 " gives -12,
// while "", "-", "1.5" and "1 2" give nothing. Huge numbers are held at ±10^18 instead of being
// refused, but a stray character after them still refuses the text.
std::optional<std::int64_t> whole_number_param(const std::string& text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  std::string_view s = text;
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Held at the limit without ever computing past it (10^19 is beyond 64 bits).
    const int digit = c - '0';
    // The test is made before multiplying. At 10^17 a next digit 0 gives exactly 10^18, a 5 is
    // held at the limit, and once there the value stays there for the remaining digits.
    value = value > (kParamLimit - digit) / 10 ? kParamLimit : value * 10 + digit;
  }
  return negative ? -value : value;
}

// Half-open range [first, last) of a page, with negative bounds counted from the end of the list.
// For size 25 and per_page 10, page 2 gives 10 to 20 and page 3 gives 20 to 25. Page -1 gives 5 to
// 15.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t size, std::int64_t page,
                                                std::int64_t per_page) {
  // Parameters are held within ±10^18, so the products fit in 128 bits.
  auto clamp = [size](__int128 bound) -> std::size_t {
    if (bound < 0) bound += static_cast<__int128>(size);
    if (bound < 0) return 0;
    if (bound > static_cast<__int128>(size)) return size;
    return static_cast<std::size_t>(bound);
  };
  std::size_t first = clamp(static_cast<__int128>(page - 1) * per_page);
  std::size_t last = clamp(static_cast<__int128>(page) * per_page);
  // A bound that wraps round can land past the other: page 0 with size 25 and per_page 10 gives
  // first 15 and last 0. Raising last to first makes that an empty page, so callers can loop from
  // first to last.
  return {first, std::max(first, last)};
}

// Breaks the instant into local calendar fields and reads those fields back as UTC. In a zone
// three hours ahead of UTC, 0 becomes 03:00 on 1 January 1970, that is 10800 * kSecond. Nothing is
// returned when the year does not fit std::tm or lies outside 1 to 9999, which also keeps the
// multiplication within 64 bits.
std::optional<WallTime> wall_time_of(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  const long long year = tm.tm_year + 1900LL;
  if (year < 1 || year > 9999) return std::nullopt;
  return static_cast<WallTime>(timegm(&tm)) * kSecond;
}

WallTime wall_time_now() {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock::now().time_since_epoch())
          .count();
  // Only whole seconds can go through localtime_r, so the microseconds are split off here and
  // added back after the conversion.
  std::int64_t seconds = floor_div(micros, kSecond);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<WallTime>(timegm(&tm)) * kSecond + (micros - seconds * kSecond);
}

// Reads "Y-M-D h:m:s" with an optional fraction straight onto the WallTime scale, with no zone
// conversion, because the text already holds wall-clock time.
std::optional<WallTime> parse_wall_time(const std::string& text) {
  int y, mo, d, h, mi, s, used = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return std::nullopt;
  std::int64_t micros = 0;
  // %n stored how many characters the six numbers took and is not counted in sscanf's result. What
  // follows must be empty or a dot with digits; a lone dot or any other tail refuses the text.
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
    // Weight of the first fraction digit in microseconds: ".25" adds 200000 and 50000. After six
    // digits the weight reaches 0, so longer fractions add nothing more.
    std::int64_t scale = 100000;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      micros += (c - '0') * scale;  // digits past the sixth are dropped
      scale /= 10;
    }
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<WallTime>(timegm(&tm)) * kSecond + micros;
}

// The way back from wall_time_of: gmtime_r recovers the calendar fields unchanged, and mktime
// reads them as local time. The floor split leaves a fraction of zero or more, which the last step
// depends on to round toward zero.
std::int64_t unix_seconds_of(WallTime t) {
  std::int64_t whole = floor_div(t, kSecond);
  std::int64_t fraction = t - whole * kSecond;
  std::time_t wall = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  tm.tm_isdst = -1;  // whatever the zone's rule is on that day
  auto seconds = static_cast<std::int64_t>(std::mktime(&tm));
  // Dropping the fraction goes toward zero, also before 1970.
  return (seconds < 0 && fraction > 0) ? seconds + 1 : seconds;
}

// Ten-minute buckets up to and including a full day, half-hour ones beyond. One day therefore has
// at most 144 buckets and seven days at most 336.
std::int64_t bucket_seconds(WallTime start, WallTime end) {
  return end - start <= 86400 * kSecond ? 600 : 1800;
}

// Formats and parses back instead of scaling by 100, since the multiplication could itself round:
// 2.675 is stored slightly below that value and gives 2.67. The buffer holds even the largest
// double, which has 309 digits before the point.
double round2(double value) {
  // printf rounds the exact binary value correctly, ties to even.
  char text[512];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

BucketAverager::BucketAverager(WallTime start, WallTime end) : start_(start) {
  // An empty or reversed window is marked done at once, so add() returns before it divides by
  // length_ and finish() has no buckets to give.
  if (end <= start) {
    done_ = true;
    return;
  }
  length_ = bucket_seconds(start, end) * kSecond;
  // ceil((end − start) / length): a reading at exactly `end` of a window of
  // whole buckets falls into none.
  count_ = (end - start - 1) / length_ + 1;
}

// Closes the open bucket and resets the sums for the next. With no readings gathered it does
// nothing, so empty buckets are left out of the result. Ids count from 1 at the window's start, so
// a gap in the data shows as a gap in the ids.
void BucketAverager::flush() {
  if (n_ == 0) return;
  out_.push_back({current_ + 1, start_ + current_ * length_, round2((sum_ + compensation_) / n_)});
  sum_ = compensation_ = 0;
  n_ = 0;
}

// Readings must come in time order: a change of index closes the current bucket for good, and the
// first reading past the window ends the work. Readings before the start are merely skipped.
void BucketAverager::add(const Reading& r) {
  if (done_ || r.at < start_) return;
  const std::int64_t index = (r.at - start_) / length_;
  if (index >= count_) {
    done_ = true;  // time order: the rest lie beyond the window too
    return;
  }
  if (index != current_) {
    flush();
    current_ = index;
  }
  // Compensated summation: the part of the smaller operand lost in rounding t is gathered
  // separately and added at flush. Adding 1 to 1e16 leaves t at 1e16 and puts 1 in compensation_.
  // The parentheses matter, since algebraically the correction is zero.
  const double t = sum_ + r.value;
  compensation_ +=
      std::abs(sum_) >= std::abs(r.value) ? (sum_ - t) + r.value : (r.value - t) + sum_;
  sum_ = t;
  ++n_;
}

// Closes the last bucket, which no later reading would have flushed, and moves the result out.
// Call it once, after the last add().
std::vector<BucketMean> BucketAverager::finish() {
  flush();
  return std::move(out_);
}

// The same averaging for readings already in memory; they must be sorted by time, as add()
// requires.
std::vector<BucketMean> bucket_means(WallTime start, WallTime end,
                                     const std::vector<Reading>& readings) {
  BucketAverager averager(start, end);
  for (const Reading& r : readings) averager.add(r);
  return averager.finish();
}

}  // namespace readings

namespace {

using db::ClimateKind;
using db::ElectricalKind;
using nlohmann::json;
using readings::WallTime;

constexpr WallTime kDay = 86400 * readings::kSecond;

// Absent and malformed parameters look the same to the caller, so a page that is not a number
// falls back to its default instead of causing an error.
std::optional<std::int64_t> query_param(const web::Request& request, const char* name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return readings::whole_number_param(it->second);
}

// A whole number, or nothing: absent, not a number, or 0.
std::optional<std::int64_t> time_param(const web::Request& request, const char* name) {
  auto value = query_param(request, name);
  if (value && *value == 0) return std::nullopt;
  return value;
}

// A timestamp that is not a string, or does not parse, throws with the offending value in the
// message; it is not turned into null.
std::int64_t row_seconds(const json& timestamp) {
  auto wall = timestamp.is_string() ? readings::parse_wall_time(timestamp.get<std::string>())
                                    : std::nullopt;
  if (!wall) throw std::runtime_error("некорректное время записи: " + timestamp.dump());
  return readings::unix_seconds_of(*wall);
}

// Converts like unix_seconds_of but keeps the microseconds, for use as a query bound. Division
// here truncates, so a negative remainder borrows one second: -1 becomes second -1 plus 999999
// microseconds. The limit stops a second short of the clock's maximum, leaving room to add that
// fraction.
clock::TimePoint time_point_of(WallTime t) {
  std::int64_t whole = t / readings::kSecond;
  std::int64_t fraction = t % readings::kSecond;
  if (fraction < 0) {
    fraction += readings::kSecond;
    --whole;
  }
  std::time_t wall = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  tm.tm_isdst = -1;
  std::time_t local = std::mktime(&tm);
  // The clock counts nanoseconds in 64 bits (the years 1677 to 2262); a
  // bound of the window beyond them is the clock's first or last second.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(clock::TimePoint::max().time_since_epoch())
          .count() -
      1;
  if (local > kLimit) return clock::TimePoint(std::chrono::seconds(kLimit));
  if (local < -kLimit) return clock::TimePoint(std::chrono::seconds(-kLimit));
  return clock::TimePoint(std::chrono::seconds(local)) + std::chrono::microseconds(fraction);
}

// Cuts the requested page out of the full list. Without parameters the page is the whole list, and
// per_page=0 gives an empty one. The total is that of the full list, not of the page.
json page_of(json items, const web::Request& request) {
  const std::size_t total = items.size();
  const std::int64_t page = query_param(request, "page").value_or(1);
  const std::int64_t per_page =
      query_param(request, "per_page").value_or(static_cast<std::int64_t>(total));
  auto [first, last] = readings::page_bounds(total, page, per_page);
  json data = json::array();
  for (std::size_t i = first; i < last; ++i) data.push_back(std::move(items[i]));
  return json{{"data", std::move(data)}, {"total", total}};
}

// ------------------------------------------------------------------ lists

template <ElectricalKind K>
struct Electrical;
// Traits that let one list and one stats template serve the electrical kinds. The primary template
// has no definition, so using a kind without a specialization fails to compile.
template <>
struct Electrical<ElectricalKind::kCurrent> {
  using Sensors = db::SensorCurrentRepository;
  using Series = db::SensorCurrentStatsRepository;
  // Divisor applied to the listed value only; stats do not use it.
  static constexpr double kListScale = 1;
  static constexpr const char* kListLeadIn = "Ошибка получения списка датчиков тока: ";
  static constexpr const char* kStatsLeadIn = "Ошибка получения статистики датчика тока: ";
};
template <>
struct Electrical<ElectricalKind::kPower> {
  using Sensors = db::SensorPowerRepository;
  using Series = db::SensorPowerStatsRepository;
  // Listed in kilowatts; the history keeps the stored watts.
  static constexpr double kListScale = 1000;
  static constexpr const char* kListLeadIn = "Ошибка получения списка датчиков мощности: ";
  static constexpr const char* kStatsLeadIn = "Ошибка получения статистики датчика мощности: ";
};
template <>
struct Electrical<ElectricalKind::kVoltage> {
  using Sensors = db::SensorVoltageRepository;
  using Series = db::SensorVoltageStatsRepository;
  static constexpr double kListScale = 1;
  static constexpr const char* kListLeadIn = "Ошибка получения списка датчиков напряжения: ";
  static constexpr const char* kStatsLeadIn = "Ошибка получения статистики датчика напряжения: ";
};

// The same scheme for the climate kinds, with a repository for the sensor groups as well.
template <ClimateKind C>
struct Climate;
template <>
struct Climate<ClimateKind::kHumidity> {
  using Sensors = db::SensorHumidityRepository;
  using Groups = db::SensorHumidityGroupsRepository;
  using Series = db::SensorHumidityStatsRepository;
  // Whether a listed sensor carries a "unit" field.
  static constexpr bool kUnit = false;
};
template <>
struct Climate<ClimateKind::kTemperature> {
  using Sensors = db::SensorTemperatureRepository;
  using Groups = db::SensorTemperatureGroupsRepository;
  using Series = db::SensorTemperatureStatsRepository;
  static constexpr bool kUnit = true;
};

constexpr const char* kClimateListLeadIn = "Ошибка получения списка датчиков: ";
constexpr const char* kClimateStatsLeadIn = "Ошибка получения статистики датчика: ";

// Reads the sensors, then the latest reading of each, all in one offloaded job. Paging comes after
// that, so a small page saves no database work.
template <ElectricalKind K>
awaitable<web::Response> list_electrical(web::Request& request) {
  using M = Electrical<K>;
  try {
    auto work = [] {
      json items = json::array();
      for (const json& sensor : M::Sensors::list_all()) {
        // A sensor without readings stays in the list with null for both value and timestamp.
        json value = nullptr, timestamp = nullptr;
        if (auto latest = M::Series::get_latest_data(sensor.at("id").get<std::int64_t>())) {
          const json& reading = latest->at("transformed_value");
          // Numbers are divided as doubles, so a stored power of 1500 is listed as 1.5; anything
          // else, such as null, passes through unchanged.
          value = reading.is_number() ? json(reading.get<double>() / M::kListScale) : reading;
          timestamp = row_seconds(latest->at("timestamp"));
        }
        items.push_back(json{{"id", sensor.at("id")},
                             {"name", sensor.at("name")},
                             {"enable", sensor.at("enable")},
                             {"value", value},
                             {"timestamp", timestamp}});
      }
      return items;
    };
    json items = co_await web::offload(work);
    co_return web::Response::json(page_of(std::move(items), request));
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string(M::kListLeadIn) + e.what(), 500);
  }
}

// Works like the electrical list, but embeds the sensor's whole group, takes the value as stored
// and gives no timestamp.
template <ClimateKind C>
awaitable<web::Response> list_climate(web::Request& request) {
  using M = Climate<C>;
  try {
    auto work = [] {
      std::vector<json> sensors = M::Sensors::list_all();
      // Groups are loaded once and indexed by id, which avoids a query per sensor. The id is read
      // before the group is moved into the map.
      std::map<std::int64_t, json> groups;
      for (json& group : M::Groups::list_all()) {
        std::int64_t id = group.at("id").get<std::int64_t>();
        groups[id] = std::move(group);
      }
      json items = json::array();
      for (const json& sensor : sensors) {
        json value = nullptr;
        if (auto latest = M::Series::get_latest_data(sensor.at("id").get<std::int64_t>()))
          value = latest->at("value");
        // Stays null when the sensor has no integer group id or the id matches no loaded group.
        json group = nullptr;
        const json& group_id = sensor.at("group_id");
        if (group_id.is_number_integer())
          if (auto it = groups.find(group_id.get<std::int64_t>()); it != groups.end())
            group = it->second;
        json item = {
            {"id", sensor.at("id")}, {"name", sensor.at("name")}, {"enable", sensor.at("enable")}};
        if (M::kUnit) item["unit"] = sensor.at("unit");
        item["value"] = value;
        item["group"] = group;
        items.push_back(std::move(item));
      }
      return items;
    };
    json items = co_await web::offload(work);
    co_return web::Response::json(page_of(std::move(items), request));
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string(kClimateListLeadIn) + e.what(), 500);
  }
}

// ------------------------------------------------------------------ stats

struct Window {
  // On the WallTime scale. window_of does not check their order; stats does so before using them.
  WallTime start, end;
};

// The window of a stats request: "end" (default now) and "start" (default a
// day before the end) in local wall-clock time; a parameter of 0 counts as
// absent. Throws for a time outside the years 1 to 9999.
Window window_of(const web::Request& request) {
  // The end is settled first because the default start is derived from it.
  Window w;
  if (auto end = time_param(request, "end")) {
    auto wall = readings::wall_time_of(*end);
    if (!wall) throw std::runtime_error("Параметр end вне допустимого диапазона дат");
    w.end = *wall;
  } else {
    w.end = readings::wall_time_now();
  }
  if (auto start = time_param(request, "start")) {
    auto wall = readings::wall_time_of(*start);
    if (!wall) throw std::runtime_error("Параметр start вне допустимого диапазона дат");
    w.start = *wall;
  } else {
    static const WallTime kFirstDay = readings::calendar_start(1);
    // The default start has to stay within the years that an explicit start may name, so an end
    // less than a day after the beginning of year 1 is refused.
    if (w.end - kFirstDay < kDay)
      throw std::runtime_error("Параметр start вне допустимого диапазона дат");
    w.start = w.end - kDay;
  }
  return w;
}

// The means of the window's rows per bucket, the rows streamed from the
// series one at a time.
template <class Series>
std::vector<readings::BucketMean> window_means(std::int64_t sensor_id, const Window& w) {
  // Stored times are texts with a four-digit year; a bound before the year
  // 1000 would not compare with them as the time it names, and no row lies
  // there.
  static const WallTime kYear1000 = readings::calendar_start(1000);
  // Buckets are counted from the requested start, even when the query below begins later, so ids
  // and bucket times do not depend on the year 1000 bound.
  readings::BucketAverager averager(w.start, w.end);
  if (w.end < kYear1000) return averager.finish();
  const WallTime from = std::max(w.start, kYear1000);
  // Rows go straight to the averager, so memory grows with the number of buckets, not of rows. The
  // averager needs them in time order.
  Series::visit_data(sensor_id, time_point_of(from), time_point_of(w.end),
                     [&](std::string_view ts, double value) {
                       auto at = readings::parse_wall_time(std::string(ts));
                       if (!at)
                         throw std::runtime_error("некорректное время записи: " + std::string(ts));
                       averager.add({*at, value});
                     });
  return averager.finish();
}

// Shared history handler. A start not before the end answers 400, while a date out of range throws
// in window_of and ends as 500 with the lead-in. The coroutine keeps only the lead_in pointer, so
// the text must outlive it; the callers pass string constants.
template <class Series>
awaitable<web::Response> stats(web::Request& request, const char* lead_in) {
  try {
    const std::int64_t sensor_id = request.int_param("sensor_id");
    const Window w = window_of(request);
    if (w.start >= w.end)
      co_return web::Response::error("Параметр start должен быть меньше end", 400);
    // Captures by reference are valid because sensor_id and w live in the coroutine frame, which
    // stays suspended while the job runs.
    auto work = [&] {
      std::vector<readings::BucketMean> buckets = window_means<Series>(sensor_id, w);
      json data = json::array();
      for (const auto& b : buckets)
        data.push_back(json{
            {"id", b.id}, {"timestamp", readings::unix_seconds_of(b.start)}, {"value", b.value}});
      return data;
    };
    json data = co_await web::offload(work);
    const std::size_t total = data.size();
    co_return web::Response::json(json{{"data", std::move(data)}, {"total", total}});
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string(lead_in) + e.what(), 500);
  }
}

// Not a coroutine itself: it hands on the awaitable of stats, as the public handlers below do with
// their templates.
template <ElectricalKind K>
awaitable<web::Response> stats_electrical(web::Request& request) {
  using M = Electrical<K>;
  return stats<typename M::Series>(request, M::kStatsLeadIn);
}

template <ClimateKind C>
awaitable<web::Response> stats_climate(web::Request& request) {
  return stats<typename Climate<C>::Series>(request, kClimateStatsLeadIn);
}

constexpr auto kCurrent = ElectricalKind::kCurrent;
constexpr auto kPower = ElectricalKind::kPower;
constexpr auto kVoltage = ElectricalKind::kVoltage;
constexpr auto kHumidity = ClimateKind::kHumidity;
constexpr auto kTemperature = ClimateKind::kTemperature;

// Adds the list route and the history route of one kind. The placeholder name sensor_id must match
// the one stats passes to int_param.
void register_kind(web::Router& router, const std::string& kind, web::RouteHandler list,
                   web::RouteHandler history) {
  const std::string base = "/api/sensors/" + kind;
  router.add(http::verb::get, base, std::move(list));
  router.add(http::verb::get, base + "/<int:sensor_id>/stats", std::move(history));
}

}  // namespace

// The templates are local to this source, so these plain functions give them names that can be
// declared elsewhere and passed to the router.
awaitable<web::Response> get_sensors_current(web::Request& r) {
  return list_electrical<kCurrent>(r);
}
awaitable<web::Response> get_sensors_current_stats(web::Request& r) {
  return stats_electrical<kCurrent>(r);
}
awaitable<web::Response> get_sensors_power(web::Request& r) {
  return list_electrical<kPower>(r);
}
awaitable<web::Response> get_sensors_power_stats(web::Request& r) {
  return stats_electrical<kPower>(r);
}
awaitable<web::Response> get_sensors_voltage(web::Request& r) {
  return list_electrical<kVoltage>(r);
}
awaitable<web::Response> get_sensors_voltage_stats(web::Request& r) {
  return stats_electrical<kVoltage>(r);
}
awaitable<web::Response> get_sensors_humidity(web::Request& r) {
  return list_climate<kHumidity>(r);
}
awaitable<web::Response> get_sensors_humidity_stats(web::Request& r) {
  return stats_climate<kHumidity>(r);
}
awaitable<web::Response> get_sensors_temperature(web::Request& r) {
  return list_climate<kTemperature>(r);
}
awaitable<web::Response> get_sensors_temperature_stats(web::Request& r) {
  return stats_climate<kTemperature>(r);
}

// The kind's text becomes the path segment, here /api/sensors/humidity, so changing it changes the
// public address of both routes.
void register_sensor_humidity(web::Router& router) {
  register_kind(router, "humidity", get_sensors_humidity, get_sensors_humidity_stats);
}
void register_sensor_temperature(web::Router& router) {
  register_kind(router, "temperature", get_sensors_temperature, get_sensors_temperature_stats);
}
void register_sensor_voltage(web::Router& router) {
  register_kind(router, "voltage", get_sensors_voltage, get_sensors_voltage_stats);
}
void register_sensor_power(web::Router& router) {
  register_kind(router, "power", get_sensors_power, get_sensors_power_stats);
}
void register_sensor_current(web::Router& router) {
  register_kind(router, "current", get_sensors_current, get_sensors_current_stats);
}

}  // namespace velkor::api
