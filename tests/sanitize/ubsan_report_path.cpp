// Linked into every program of the AddressSanitizer build (scripts/sanitize,
// VELKOR_UBSAN_REPORT_PATH) and nowhere else.
//
// g++ links UBSan as a runtime of its own (libubsan) beside ASan's, each with
// its own report file. libubsan reads log_path from UBSAN_OPTIONS, but the
// call that should set its report file binds to ASan's
// __sanitizer_set_report_path, so UBSan keeps writing to stderr: a child's
// report is lost with the child's output. This sets UBSan's own report file,
// through libubsan's own entry point, to the log_path of UBSAN_OPTIONS
// (libubsan still adds the program's name and pid as log_exe_name asks).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The last log_path= of the options, as the runtimes take the last one.
std::string log_path(const char* options) {
  std::string path;
  for (const char* at = options; at && (at = std::strstr(at, "log_path=")); at += 9) {
    if (at != options && at[-1] != ':' && at[-1] != ' ') continue;
    path.assign(at + 9, std::strcspn(at + 9, ": "));
  }
  return path;
}

// Before the program's other static initialisers.
__attribute__((constructor(101))) void route_ubsan_reports() {
  const std::string path = log_path(std::getenv("UBSAN_OPTIONS"));
  if (path.empty()) return;
  using SetPath = void (*)(const char*);
  // The library that holds UBSan's handlers; where it is also the one that
  // answers the global name (a single combined runtime, as clang's), log_path
  // already works and there is nothing to do.
  Dl_info info{};
  void* handler = dlsym(RTLD_DEFAULT, "__ubsan_handle_add_overflow");
  if (!handler || !dladdr(handler, &info) || !info.dli_fname) return;
  void* ubsan = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!ubsan) return;
  auto own = reinterpret_cast<SetPath>(dlsym(ubsan, "__sanitizer_set_report_path"));
  auto global = reinterpret_cast<SetPath>(dlsym(RTLD_DEFAULT, "__sanitizer_set_report_path"));
  if (own && own != global) own(path.c_str());
  dlclose(ubsan);
}

}  // namespace
