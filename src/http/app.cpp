/*
 * Puts the server process together and runs it. create_app fills an App with the environment's
 * settings, the access checks and the routes; AgentServer takes it over and connects the HTTP and
 * Socket.IO servers to it. run_socketio_server creates the io_context first, then the server,
 * opens the port and finally blocks in run().
 */
#include "http/app.h"

#include "core/env.h"
#include "http/api/agent.h"
#include "http/api/configs.h"
#include "http/api/elmeters.h"
#include "http/api/frequency_changers.h"
#include "http/api/logs.h"
#include "http/api/miners.h"
#include "http/api/notifications.h"
#include "http/api/operations.h"
#include "http/api/scheduler.h"
#include "http/api/sensors_config.h"
#include "http/api/sensors_readings.h"
#include "http/api/subnetworks.h"
#include "http/auth.h"
#include "log/forwarder.h"
#include "log/logger.h"

namespace velkor::web {

void register_blueprints(Router& router) {
  // In the order of the route map; groups join as their handlers are built.
  api::register_agent(router);
  api::register_miners(router);
  api::register_scheduler(router);
  api::register_logs(router);
  api::register_configs_main(router);
  api::register_configs_subnetworks(router);
  api::register_configs_elmeters(router);
  api::register_configs_security(router);
  api::register_configs_scheduler(router);
  api::register_configs_monitoring(router);
  api::register_configs_humidity_sensors(router);
  api::register_humidity_groups(router);
  api::register_configs_temperature_sensors(router);
  api::register_temperature_groups(router);
  api::register_configs_current_sensors(router);
  api::register_configs_power_sensors(router);
  api::register_configs_voltage_sensors(router);
  api::register_configs_notifications(router);
  api::register_sensor_humidity(router);
  api::register_sensor_temperature(router);
  api::register_sensor_voltage(router);
  api::register_sensor_power(router);
  api::register_sensor_current(router);
  api::register_elmeters(router);
  api::register_configs_frequency_changers(router);
  api::register_frequency_changers(router);
  api::register_configs_pid_controllers(router);
  api::register_operations(router);
}

App create_app(log::Logger& logger) {
  App app;
  app.http.ui_dir = env::ui_dir();
  app.secret_key = env::secret_key();
  log::Logger* log = &logger;  // the process's logger outlives the app
  // The guard yields a refusal response to send, or nothing to let the request go on. The lambdas
  // copy the pointer, so they do not depend on this function's parameter.
  app.http.guard = [log](const Request& request) { return check_api_access(request, *log); };
  app.socketio.authorize = [log](nlohmann::json auth, std::string address) {
    return check_socket_access(std::move(auth), std::move(address), *log);
  };
  register_blueprints(app.router);
  logger.info("Инициализация веб-приложения завершена");
  return app;
}

// The initialisers read app_, not the moved-from parameter. app_ must stay the first member:
// members are initialised in declaration order, and http_ is given app_.router and socketio_,
// which therefore have to exist before it and be destroyed after it.
AgentServer::AgentServer(asio::io_context& io, App app, log::Logger& logger)
    : app_(std::move(app)),
      socketio_(io.get_executor(), logger, env::log_token(), app_.socketio),
      http_(io, app_.router, socketio_, logger, app_.http) {}

int run_socketio_server() {
  log::Logger& logger = log::setup_logger("Server");
  std::uint16_t port = env::port();
  logger.info("Запуск SocketIO-сервера на порту " + std::to_string(port) + "…");
  // The hint 1 tells asio that a single thread will run this context. It is declared before the
  // server so that it outlives it.
  asio::io_context io(1);
  AgentServer server(io, create_app(logger), logger);
  try {
    server.listen(tcp::endpoint(asio::ip::address_v4::any(), port));
  } catch (const std::exception& e) {
    // Only a failure to listen becomes exit status 1; an exception from building the app or from
    // run() is not caught here.
    logger.error("Не удалось открыть порт " + std::to_string(port) + ": " + e.what());
    return 1;
  }
  // The server's own lines waited for this port; deliver them now rather
  // than at the forwarder's next retry.
  log::LogForwarder::retry_all_now();
  // Blocks while the context has work and has not been stopped.
  io.run();
  return 0;
}

}  // namespace velkor::web
