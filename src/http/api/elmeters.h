// The electricity meters: their registry and the module switch under
// /api/configs/elmeters, and under /api/elmeters each meter's latest reading
// with its recent consumption (paged), and one meter's hourly consumption
// over a window. Readings are cumulative totals in kWh after the meter's
// ratio; consumption is the difference of two readings over the time between
// them, in kWh per hour.
//
// Stored rows carry local wall-clock date-times; answers carry UNIX seconds
// of those local times, and hours are whole hours of the local clock.
//
// Threading: handlers run on the server's thread; every database call runs on
// the blocking pool (http/offload.h). The plain functions below are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/api/sensors_readings.h"
#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

// Route groups, in the order of the route map.
void register_configs_elmeters(web::Router& router);
void register_elmeters(web::Router& router);

awaitable<web::Response> get_configs_elmeters(web::Request& request);
awaitable<web::Response> update_configs_elmeters(web::Request& request);
awaitable<web::Response> get_configs_topics_elmeters(web::Request& request);
awaitable<web::Response> create_configs_topic_elmeters(web::Request& request);
awaitable<web::Response> update_configs_topic_elmeters(web::Request& request);
awaitable<web::Response> delete_configs_topic_elmeters(web::Request& request);
awaitable<web::Response> get_elmeters(web::Request& request);
awaitable<web::Response> get_elmeter_stats(web::Request& request);

namespace elmeters {

using readings::WallTime;

// (kw_now − kw_old) ÷ (timestamp_now − timestamp_old) × 3600: kWh per hour
// between two readings. Throws std::invalid_argument when the later time is
// not after the earlier one.
double avg_kwh_per_hour(double kw_now, std::int64_t timestamp_now, double kw_old,
                        std::int64_t timestamp_old);

// The longest window of the hourly series: a year of hours and a day.
constexpr std::int64_t kMaxStatsSpanSeconds = 366 * 86400;

struct MeterReading {
  WallTime at;
  double original_value;
  double transformed_value;
};

struct HourlyPoint {
  std::int64_t id;  // position, from 1
  WallTime hour;
  // The reading taken for the hour and the consumption of the hour before,
  // each to two decimals; all 0.0 when the readings do not suffice.
  double original_value;
  double transformed_value;
  double kwh;
};

// The hourly series of the window [start, end], fed the readings in time
// order (equal times in insertion order), one at a time. One point per whole
// hour H from start raised to its hour up to end lowered to its hour; the
// point takes the earliest reading of [H, H + 1 h) against the latest of
// [H − 2 h, H − 1 h), the earlier-inserted of equal times winning in both.
// Memory follows the hours of the window, not the readings.
class HourlySeries {
 public:
  HourlySeries(WallTime start, WallTime end);
  void add(const MeterReading& reading);
  // The points; call once, at the end. Throws as avg_kwh_per_hour does.
  std::vector<HourlyPoint> finish();

  // The span the points take their readings from: [first, last), empty
  // when the window holds no whole hour.
  WallTime first_needed() const { return first_ - 2 * kHour; }
  WallTime last_needed() const { return count_ == 0 ? first_needed() : first_ + count_ * kHour; }

  static constexpr WallTime kHour = 3600 * readings::kSecond;

 private:
  struct Hour {
    std::optional<MeterReading> earliest, latest;
  };
  WallTime first_;
  std::int64_t count_ = 0;
  std::vector<Hour> hours_;  // hours_[i] is the hour first_ + (i − 2) h
};

std::vector<HourlyPoint> hourly_series(WallTime start, WallTime end,
                                       const std::vector<MeterReading>& readings);

// A local wall-clock time as the stored date-time text
// ("2025-01-27 14:03:05", ".123456" after it when there is a fraction).
std::string wall_time_text(WallTime t);

}  // namespace elmeters
}  // namespace velkor::api
