// The frequency changers (fan drives) and the PID controllers that steer
// them: their registries under /api/configs/frequency_changers and
// /api/configs/pid_controllers, and under /api/frequency_changers the latest
// value of each changer's series (with its linked controller's) and eight
// commands. A command is never published here: it becomes one job of the
// MQTT outbox (Redis database 3), which the publisher process sends; the
// answer carries the job's id. PID commands go through a changer, to the
// controller it links to.
//
// A missing device is 400 in the live view and the commands, 404 in the
// configuration routes. Values of another JSON kind than their column are
// refused with 400 after the presence checks.
//
// Threading: handlers run on the server's thread; database calls run on the
// blocking pool (http/offload.h); each command opens its own outbox
// connection on the server's executor.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

// Route groups, in the order of the route map.
void register_configs_frequency_changers(web::Router& router);
void register_frequency_changers(web::Router& router);
void register_configs_pid_controllers(web::Router& router);

awaitable<web::Response> get_configs_frequency_changers(web::Request& request);
awaitable<web::Response> create_configs_frequency_changer(web::Request& request);
awaitable<web::Response> update_configs_frequency_changer(web::Request& request);
awaitable<web::Response> delete_configs_frequency_changer(web::Request& request);

awaitable<web::Response> get_configs_pid_controllers(web::Request& request);
awaitable<web::Response> create_configs_pid_controller(web::Request& request);
awaitable<web::Response> update_configs_pid_controller(web::Request& request);
awaitable<web::Response> delete_configs_pid_controller(web::Request& request);

awaitable<web::Response> get_frequency_changers(web::Request& request);
awaitable<web::Response> get_frequency_changer(web::Request& request);
awaitable<web::Response> get_frequency_changer_stats(web::Request& request);
awaitable<web::Response> command_pid_controller_enable(web::Request& request);
awaitable<web::Response> command_pid_controller_disable(web::Request& request);
awaitable<web::Response> command_frequency_changer_enable(web::Request& request);
awaitable<web::Response> command_frequency_changer_disable(web::Request& request);
awaitable<web::Response> command_frequency_changer_reset_error(web::Request& request);
awaitable<web::Response> command_frequency_changer_change_frequency(web::Request& request);
awaitable<web::Response> command_pid_controller_change_target_temperature(web::Request& request);
awaitable<web::Response> command_pid_controller_change_proportional_coefficient(
    web::Request& request);
awaitable<web::Response> command_pid_controller_change_integral_coefficient(
    web::Request& request);
awaitable<web::Response> command_pid_controller_change_differential_coefficient(
    web::Request& request);

namespace frequency_changers {

// The check of a command's body: one field whose value is a JSON number
// (true and false are not numbers). The refusal text, or nothing.
std::optional<std::string> command_body_refusal(const nlohmann::json& body, const char* field);

}  // namespace frequency_changers
}  // namespace velkor::api
