/*
 * Loads libcurl at run time and hands out a table of its functions. The first library() call opens
 * it, looks up every symbol and runs the global initialisation; later calls return the same table.
 */
#include "core/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace velkor::curl {
namespace {

// The library the headers describe: libcurl's ABI has been 4 since 2006.
constexpr const char* kSoname = "libcurl.so.4";

// dlerror() clears its message once read, so it is called once per failure; the fallback avoids
// building a string from null.
std::string last_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// Call is deduced from the pointer being filled, so the cast takes the type declared in Library.
template <typename Call>
void find(void* handle, const char* name, Call& call) {
  void* found = dlsym(handle, name);
  if (!found) throw std::runtime_error(std::string("libcurl has no ") + name + ": " + last_error());
  call = reinterpret_cast<Call>(found);
}

Library open_library() {
  // Kept open for the life of the process: its handles and global state
  // outlive any one request.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error(std::string(kSoname) + " could not be loaded: " + last_error());
  try {
    Library lib{};
    CURLcode (*global_init)(long) = nullptr;
    find(handle, "curl_global_init", global_init);
    find(handle, "curl_easy_init", lib.easy_init);
    find(handle, "curl_easy_cleanup", lib.easy_cleanup);
    find(handle, "curl_easy_setopt", lib.easy_setopt);
    find(handle, "curl_easy_perform", lib.easy_perform);
    find(handle, "curl_easy_getinfo", lib.easy_getinfo);
    find(handle, "curl_easy_strerror", lib.easy_strerror);
    find(handle, "curl_easy_escape", lib.easy_escape);
    find(handle, "curl_free", lib.free);
    find(handle, "curl_slist_append", lib.slist_append);
    find(handle, "curl_slist_free_all", lib.slist_free_all);
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("curl_global_init failed");
    return lib;
  } catch (...) {
    // Drops the handle of a half-finished opening, so a later attempt starts afresh.
    dlclose(handle);
    throw;
  }
}

}  // namespace

const Library& library() {
  static std::mutex lock;
  static Library lib{};
  static bool ready = false;
  // Held during the opening too, so simultaneous first callers wait and curl_global_init does not
  // run twice at once.
  std::lock_guard<std::mutex> hold(lock);
  if (!ready) {
    lib = open_library();
    // Reached only when open_library() did not throw; otherwise ready stays false and the next
    // call tries again.
    ready = true;
  }
  return lib;
}

}  // namespace velkor::curl
