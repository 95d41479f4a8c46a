// The last lines of one day's log file, under /api/logs. The file is read
// from start to end through a window of fixed size, so memory stays bounded
// however long the file has grown; a worker may be appending while we read,
// and no lock is taken.
//
// Threading: the handler runs on the server's thread; the read itself runs on
// the blocking pool (http/offload.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

inline constexpr std::size_t kLogWindowLines = 1000;
// A line longer than this is cut (at a character boundary) and ends in "…",
// so that a file without line ends cannot defeat the window.
inline constexpr std::size_t kLogLineLimit = 16 * 1024;

void register_logs(web::Router& router);

awaitable<web::Response> get_logs(web::Request& request);

// The day's file for a date text "YYYY-MM-DD": "<log folder>/<date>_velkor.log".
std::string determine_log_path(const std::string& date_str);

// A whole number in decimal text, with an optional sign and blanks around it;
// nothing for any other text or a value out of range.
std::optional<long long> parse_whole_number(std::string_view text);

// "YYYY-MM-DD" for a real calendar date of the years 1 to 9999, else nothing.
std::optional<std::string> date_text(long long year, long long month, long long day);

// The last `window` lines of the file in file order, without their "\n" (a
// "\r" before it is kept: our log files end lines with "\n" alone). Throws
// std::runtime_error when the file cannot be read or is not UTF-8.
std::vector<std::string> read_last_lines(const std::string& path, std::size_t window);

}  // namespace velkor::api
