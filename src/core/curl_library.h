// libcurl, opened the first time a process speaks to an outside HTTP server.
// Only the release lookup (API) and the Telegram sender do; linked into the
// program, libcurl and the two dozen libraries it pulls in (HTTP/2, IDN,
// Kerberos, LDAP, SSH, ...) were mapped into every process of the agent, some
// 0.8 MiB of each one's memory, 7 MiB over all of them.
#pragma once

#include <curl/curl.h>

namespace velkor::curl {

// The calls the agent makes, by their libcurl names without "curl_".
struct Library {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Opens and initialises libcurl once per process. Throws std::runtime_error
// saying what is missing when the library or one of its calls cannot be had;
// a later call tries again (the library may have been installed since).
const Library& library();

}  // namespace velkor::curl
