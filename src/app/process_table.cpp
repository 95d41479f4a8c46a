#include "app/supervisor.h"
#include "db/schema.h"
#include "http/app.h"
#include "workers/jobs_executor.h"

namespace velkor::app {

const ProcessTable& process_table() {
  static const ProcessTable table = {
      {"HTTP+SocketIO Server Process", "HTTP_SocketIO_Server", web::run_socketio_server},
      {"Init DB Process", "InitDB", db::run_init_db},
      {"Miners Jobs Collector Process", "MinersJobsCollector",
       workers::run_miners_jobs_collector_process},
  };
  return table;
}

}  // namespace velkor::app
