// Test support: a fresh agent database in a temporary VELKOR_ROOT, with all
// tables and the seeded settings. Every thread (the server's worker pool
// included) opens its connection to this file on its next database call.
#pragma once

#include <cstdlib>

#include "db/schema.h"
#include "db/sqlite.h"
#include "support/process.h"

namespace velkor::testing {

class TempDatabase {
 public:
  explicit TempDatabase(bool create_tables = true) {
    ::setenv("VELKOR_ROOT", root_.str().c_str(), 1);
    if (create_tables) db::init_db();
  }
  ~TempDatabase() {
    db::close_thread_connection();
    ::unsetenv("VELKOR_ROOT");
  }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
};

}  // namespace velkor::testing
