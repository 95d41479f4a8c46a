#include "app/supervisor.h"
#include "db/schema.h"
#include "http/app.h"

namespace velkor::app {

const ProcessTable& process_table() {
  static const ProcessTable table = {
      {"HTTP+SocketIO Server Process", "HTTP_SocketIO_Server", web::run_socketio_server},
      {"Init DB Process", "InitDB", db::run_init_db},
  };
  return table;
}

}  // namespace velkor::app
