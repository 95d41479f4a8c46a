// The agent's own configuration over HTTP: the main settings with the
// emptying of the Redis state (plain answers), the polling settings of the
// miners (envelope answers) and the operator's credentials.
#pragma once

#include "http/router.h"

namespace velkor::api {

void register_configs_main(web::Router& router);
void register_configs_security(web::Router& router);
void register_configs_monitoring(web::Router& router);

}  // namespace velkor::api
