// velkor-agent: the supervisor, or one of its children when started by it.
#include <iostream>

#include "app/supervisor.h"

int main() {
  try {
    const auto& table = velkor::app::process_table();
    if (auto status = velkor::app::run_child_if_requested(table)) return *status;
    return velkor::app::supervise(table);
  } catch (const std::exception& e) {
    std::cerr << "velkor-agent: " << e.what() << std::endl;
    return 1;
  }
}
