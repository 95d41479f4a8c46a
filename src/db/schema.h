// The tables of the agent's database and the initialiser that creates them
// and seeds the settings.
#pragma once

#include <string>
#include <vector>

namespace velkor::db {

struct TableSchema {
  std::string name;                  // table name in the file (lower case)
  std::string create_sql;            // CREATE TABLE IF NOT EXISTS ...
  std::vector<std::string> indexes;  // CREATE [UNIQUE] INDEX IF NOT EXISTS ...
};

// All tables, parents before the tables that refer to them.
const std::vector<TableSchema>& schema();

// Creates what is missing (tables and their indexes), then seeds a settings
// row for every key that has none, in one transaction. Existing tables and
// values are left as they are.
void init_db();

// Entry routine of the "InitDB" process.
int run_init_db();

}  // namespace velkor::db
