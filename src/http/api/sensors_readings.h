// The field sensors' readings under /api/sensors: each kind's sensors with
// their latest reading (paged), and one sensor's history averaged into
// buckets of time for charts. Reads the registries and the statistics series
// in SQLite, not the live values in Redis.
//
// Stored rows carry local wall-clock date-times; answers carry UNIX seconds
// of those local times. Windows and buckets are laid out in local wall-clock
// time, as the rows are stamped.
//
// Threading: handlers run on the server's thread; every database call runs on
// the blocking pool (http/offload.h). The plain functions below are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

// Route groups, in the order of the route map.
void register_sensor_humidity(web::Router& router);
void register_sensor_temperature(web::Router& router);
void register_sensor_voltage(web::Router& router);
void register_sensor_power(web::Router& router);
void register_sensor_current(web::Router& router);

awaitable<web::Response> get_sensors_current(web::Request& request);
awaitable<web::Response> get_sensors_current_stats(web::Request& request);
awaitable<web::Response> get_sensors_power(web::Request& request);
awaitable<web::Response> get_sensors_power_stats(web::Request& request);
awaitable<web::Response> get_sensors_voltage(web::Request& request);
awaitable<web::Response> get_sensors_voltage_stats(web::Request& request);
awaitable<web::Response> get_sensors_humidity(web::Request& request);
awaitable<web::Response> get_sensors_humidity_stats(web::Request& request);
awaitable<web::Response> get_sensors_temperature(web::Request& request);
awaitable<web::Response> get_sensors_temperature_stats(web::Request& request);

namespace readings {

// A query parameter read as a decimal whole number (blanks around it and a
// sign allowed); nothing when it is not one. Values beyond ±10^18 are held
// at that bound: no list or window reaches so far.
std::optional<std::int64_t> whole_number_param(const std::string& text);

// The positions [first, last) of one page of `size` items: from
// (page − 1) × per_page up to page × per_page, a bound below zero counted
// from the end (once; what is still below zero becomes zero), a bound past
// the end held at the end, and an empty page when first is not below last.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t size, std::int64_t page,
                                                std::int64_t per_page);

// Local wall-clock times as microseconds of a calendar without zones, so that
// arithmetic on them is wall-clock arithmetic.
using WallTime = std::int64_t;
constexpr WallTime kSecond = 1'000'000;

// The local wall-clock time of UNIX seconds; nothing outside the years 1 to
// 9999.
std::optional<WallTime> wall_time_of(std::int64_t unix_seconds);
// A stored date-time text "2025-01-27 14:03:05[.123456]".
std::optional<WallTime> parse_wall_time(const std::string& text);
// UNIX seconds of a local wall-clock time, the fraction dropped (toward zero).
std::int64_t unix_seconds_of(WallTime t);
// The local wall-clock time now, to the microsecond.
WallTime wall_time_now();

struct Reading {
  WallTime at;
  double value;
};
struct BucketMean {
  std::int64_t id;  // position in the window, from 1
  WallTime start;
  double value;  // mean, rounded to two decimals
};

// Bucket length in seconds for a window: 10 minutes up to a day, else 30.
std::int64_t bucket_seconds(WallTime start, WallTime end);
// The means of the readings per bucket of the window [start, end): bucket i
// (from 0) holds start + i·B ≤ t < start + (i + 1)·B, for the
// ceil((end − start) / B) buckets of the window. Buckets without readings
// give no item. `readings` in time order; the work follows the readings, not
// the number of buckets, so a window of centuries costs what its rows cost.
std::vector<BucketMean> bucket_means(WallTime start, WallTime end,
                                     const std::vector<Reading>& readings);

// The same fed one reading at a time (in time order), so the window's rows
// need not be held: memory follows the buckets that have readings.
class BucketAverager {
 public:
  BucketAverager(WallTime start, WallTime end);
  void add(const Reading& reading);
  // The means so far, the open bucket included; call once, at the end.
  std::vector<BucketMean> finish();

 private:
  void flush();

  WallTime start_;
  std::int64_t length_ = 1, count_ = 0;
  std::int64_t current_ = -1;
  double sum_ = 0, compensation_ = 0;  // Neumaier's sum: the mean of many readings stays exact
  std::int64_t n_ = 0;
  bool done_ = false;  // a reading beyond the window came: the rest do too
  std::vector<BucketMean> out_;
};

// To two decimals, the nearest such value; an exact tie goes to the even
// last digit (decided on the double's exact value).
double round2(double value);

}  // namespace readings
}  // namespace velkor::api
