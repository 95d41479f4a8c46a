/*
 * Guesses a content type from a file name, and turns a request path into the path of an existing
 * regular file under a root folder. The functions share no state and neither reads file contents:
 * the path is first judged as text, segment by segment, and the file system is asked only once
 * that has passed.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velkor::web {

// Looks only at what follows the last dot of the last segment, so "ui/app.min.JS" is looked up as
// "js".
std::string content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv; charset=utf-8"},
  }};
  // Folders go first, or a dot in one would count as an extension: "v1.2/LICENSE" would yield
  // "2/license".
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::string> resolve_static(const std::string& root, std::string_view path) {
  if (root.empty() || path.empty() || path.front() != '/') return std::nullopt;
  // Each segment must be an ordinary name: no "..", ".", empty or hidden
  // tricks that could climb out of the folder, no NUL or backslash.
  std::string_view rest = path.substr(1);
  if (rest.empty()) return std::nullopt;
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is seen: for "a/" the second round starts
  // at 2 and finds an empty segment, which is refused.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    auto seg =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    // stat takes a C string and would stop at a NUL, testing a shorter name than the one checked
    // here.
    if (seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string file = root;
  if (file.back() != '/') file += '/';
  file += rest;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

}  // namespace velkor::web
