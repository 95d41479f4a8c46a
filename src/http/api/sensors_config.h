// The field sensors' configuration under /api/configs: the electrical sensors
// (current, power, voltage) with the switch that turns the collection of each
// kind on and off, and the climate sensors (humidity, temperature) with their
// groups. Changes reach the MQTT subscriber at its next start; the readings
// API sees them at once.
//
// Checks run in a fixed order and the first failing one answers 400 with its
// text; a value of the wrong JSON kind is refused with 400 as well, so only a
// failure of the store (a group id that names no group among them) or a body
// that is not JSON answers 500.
//
// Threading: handlers run on the server's thread; every database call runs on
// the blocking pool (http/offload.h).
#pragma once

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

// Route groups, in the order of the route map.
void register_configs_humidity_sensors(web::Router& router);
void register_humidity_groups(web::Router& router);
void register_configs_temperature_sensors(web::Router& router);
void register_temperature_groups(web::Router& router);
void register_configs_current_sensors(web::Router& router);
void register_configs_power_sensors(web::Router& router);
void register_configs_voltage_sensors(web::Router& router);

awaitable<web::Response> get_configs_topics_current(web::Request& request);
awaitable<web::Response> create_configs_topic_current(web::Request& request);
awaitable<web::Response> update_configs_topic_current(web::Request& request);
awaitable<web::Response> delete_configs_topic_current(web::Request& request);
awaitable<web::Response> get_module_current(web::Request& request);
awaitable<web::Response> update_module_current(web::Request& request);

awaitable<web::Response> get_configs_topics_power(web::Request& request);
awaitable<web::Response> create_configs_topic_power(web::Request& request);
awaitable<web::Response> update_configs_topic_power(web::Request& request);
awaitable<web::Response> delete_configs_topic_power(web::Request& request);
awaitable<web::Response> get_module_power(web::Request& request);
awaitable<web::Response> update_module_power(web::Request& request);

awaitable<web::Response> get_configs_topics_voltage(web::Request& request);
awaitable<web::Response> create_configs_topic_voltage(web::Request& request);
awaitable<web::Response> update_configs_topic_voltage(web::Request& request);
awaitable<web::Response> delete_configs_topic_voltage(web::Request& request);
awaitable<web::Response> get_module_voltage(web::Request& request);
awaitable<web::Response> update_module_voltage(web::Request& request);

awaitable<web::Response> get_configs_humidity_sensors(web::Request& request);
awaitable<web::Response> create_configs_humidity_sensor(web::Request& request);
awaitable<web::Response> update_configs_humidity_sensor(web::Request& request);
awaitable<web::Response> delete_configs_humidity_sensor(web::Request& request);
awaitable<web::Response> get_configs_humidity_sensor_groups(web::Request& request);
awaitable<web::Response> create_configs_humidity_sensor_group(web::Request& request);
awaitable<web::Response> update_configs_humidity_sensor_group(web::Request& request);
awaitable<web::Response> delete_configs_humidity_sensor_group(web::Request& request);

awaitable<web::Response> get_configs_temperature_sensors(web::Request& request);
awaitable<web::Response> create_configs_temperature_sensor(web::Request& request);
awaitable<web::Response> update_configs_temperature_sensor(web::Request& request);
awaitable<web::Response> delete_configs_temperature_sensor(web::Request& request);
awaitable<web::Response> get_configs_temperature_sensor_groups(web::Request& request);
awaitable<web::Response> create_configs_temperature_sensor_group(web::Request& request);
awaitable<web::Response> update_configs_temperature_sensor_group(web::Request& request);
awaitable<web::Response> delete_configs_temperature_sensor_group(web::Request& request);

}  // namespace velkor::api
