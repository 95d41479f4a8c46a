// The web UI bundle: files of one folder served at the site root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::web {

// Content type implied by the file name's extension.
std::string content_type_for(std::string_view file_name);

// The regular file of the folder that a decoded request path names, or
// nothing: no such file, a folder, or a path that would leave the folder.
std::optional<std::string> resolve_static(const std::string& root, std::string_view path);

}  // namespace velkor::web
