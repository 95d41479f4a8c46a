/*
 * Answers a request for one day's log with the tail of that day's file. get_logs turns three query
 * texts into a real calendar date, the date into a path, and hands the read to the blocking pool.
 * There each byte passes Utf8Check before the line piece holding it goes to LineWindow, a ring
 * that overwrites its oldest line, so an invalid byte fails the whole read even when its line
 * would have dropped out of the window. Both objects belong to one call of read_last_lines, so
 * concurrent requests share no state here.
 */
#include "http/api/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "http/offload.h"
#include "log/logger.h"

namespace velkor::api {
namespace {

using nlohmann::json;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// Checks UTF-8 byte by byte across reads, with the rules of a strict decoder:
// no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Check {
 public:
  // Throws at the first byte that makes the text invalid.
  void feed(unsigned char b, std::uint64_t offset) {
    // need_ is the number of continuation bytes still owed; at 0 this byte starts a new character,
    // and its offset is kept for the error text.
    if (need_ == 0) {
      start_ = offset;
      lead_ = b;
      if (b < 0x80) return;
      if (b >= 0xC2 && b <= 0xDF) {
        expect(1, 0x80, 0xBF);
      } else if (b == 0xE0) {
        // A second byte below 0xA0 would be overlong: E0 9F BF would stand for U+07FF, which fits
        // in two bytes.
        expect(2, 0xA0, 0xBF);
      } else if (b == 0xED) {
        // ED A0 80 would be U+D800, the first surrogate, hence the limit 0x9F.
        expect(2, 0x80, 0x9F);
      } else if (b >= 0xE1 && b <= 0xEF) {
        expect(2, 0x80, 0xBF);
      } else if (b == 0xF0) {
        expect(3, 0x90, 0xBF);
      } else if (b >= 0xF1 && b <= 0xF3) {
        expect(3, 0x80, 0xBF);
      } else if (b == 0xF4) {
        expect(3, 0x80, 0x8F);
      } else {
        fail("invalid start byte");
      }
      return;
    }
    if (b < lo_ || b > hi_) fail("invalid continuation byte");
    --need_;
    // The narrowed range holds for the second byte of a character; later ones may be anything from
    // 0x80 to 0xBF.
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  // Needed after the last byte, since feed cannot tell a character cut off by the end of the file
  // from one still arriving.
  void finish() const {
    if (need_ != 0) fail("unexpected end of data");
  }

 private:
  void expect(int need, unsigned char lo, unsigned char hi) {
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }
  [[noreturn]] void fail(const char* why) const {
    char text[128];
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %llu: %s",
                  lead_, static_cast<unsigned long long>(start_), why);
    throw std::runtime_error(text);
  }

  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  unsigned char lead_ = 0;
  std::uint64_t start_ = 0;
};

// The last lines seen, oldest first once full; strings are reused.
class LineWindow {
 public:
  explicit LineWindow(std::size_t size) : lines_(size) {}

  void add(std::string_view piece) {
    // current_ is capped here and cleared by end_line, so it stays within the limit and the
    // subtraction cannot wrap. Bytes past the limit are dropped.
    std::size_t room = kLogLineLimit - current_.size();
    if (piece.size() > room) cut_ = true;
    current_.append(piece.substr(0, room));
  }
  void end_line() {
    if (cut_) {
      drop_partial_character(current_);
      current_ += "…";
    }
    if (!lines_.empty()) {
      // The swap leaves the overwritten line's buffer in current_, which the clear below empties
      // for the next line.
      lines_[next_].swap(current_);
      next_ = (next_ + 1) % lines_.size();
      if (count_ < lines_.size()) ++count_;
    }
    current_.clear();
    cut_ = false;
  }
  bool line_open() const { return !current_.empty() || cut_; }

  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.reserve(count_);
    // Before the ring is full this gives 0, afterwards the oldest line: with size 3 after four
    // lines, next_ is 1 and count_ 3, so (1 + 3 - 3) % 3 = 1. The max keeps a window of 0 from
    // dividing by zero.
    std::size_t first = (next_ + lines_.size() - count_) % std::max<std::size_t>(lines_.size(), 1);
    for (std::size_t i = 0; i < count_; ++i)
      out.push_back(std::move(lines_[(first + i) % lines_.size()]));
    return out;
  }

 private:
  // The cut may have split the last character; the bytes before it are valid.
  static void drop_partial_character(std::string& text) {
    std::size_t lead = text.size();
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    unsigned char b = static_cast<unsigned char>(text[lead - 1]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A text ending in E2 80 has its lead byte two from the end but needs three bytes, so both go;
    // a complete E2 80 A6 stays.
    if (lead - 1 + length > text.size()) text.resize(lead - 1);
  }

  std::vector<std::string> lines_;
  std::string current_;
  bool cut_ = false;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::optional<long long> parse_whole_number(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  bool negative = text.front() == '-';
  // from_chars would take a "-" but no "+", so the sign goes by hand; the digit check after it
  // refuses "+-5".
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> date_text(long long year, long long month, long long day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 29 February passes for 2000 and 2024 but not for 1900.
  long long last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return std::nullopt;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
  return std::string(text);
}

std::string determine_log_path(const std::string& date_str) {
  return log::log_folder() + "/" + date_str + "_velkor.log";
}

std::vector<std::string> read_last_lines(const std::string& path, std::size_t window) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::generic_category().message(errno) + ": '" + path + "'");
  // Closes the descriptor on every way out, including the exceptions of the UTF-8 check.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Utf8Check utf8;
  LineWindow lines(window);
  std::uint64_t offset = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::generic_category().message(errno) + ": '" + path + "'");
    }
    if (got == 0) break;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      unsigned char b = static_cast<unsigned char>(buf[i]);
      utf8.feed(b, offset + i);
      if (b != '\n') continue;
      lines.add(std::string_view(buf.data() + piece, i - piece));
      lines.end_line();
      piece = i + 1;
    }
    // The rest of the buffer has no line end yet; the next read continues the same line.
    lines.add(std::string_view(buf.data() + piece, static_cast<std::size_t>(got) - piece));
    offset += static_cast<std::uint64_t>(got);
  }
  utf8.finish();
  if (lines.line_open()) lines.end_line();
  return lines.take();
}

awaitable<web::Response> get_logs(web::Request& request) {
  auto param = [&](const char* name) {
    auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
  };
  const std::string year = param("year"), month = param("month"), day = param("day");
  if (year.empty() || month.empty() || day.empty())
    co_return web::Response::error("Необходимо указать year, month и day", 400);
  auto y = parse_whole_number(year), m = parse_whole_number(month), d = parse_whole_number(day);
  std::optional<std::string> date;
  if (y && m && d) date = date_text(*y, *m, *d);
  if (!date) co_return web::Response::error("Передана некорректная дата", 400);

  std::string path = determine_log_path(*date);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    co_return web::Response::error("Файл логов за " + *date + " не найден", 404);
  // Captures by reference only (see the note in http/api/agent.cpp); the
  // locals outlive the co_await.
  auto read = [&]() -> web::Response {
    try {
      std::vector<std::string> logs = read_last_lines(path, kLogWindowLines);
      return web::Response::json(json{{"date", *date}, {"logs", logs}});
    } catch (const std::exception& e) {
      return web::Response::error(std::string("Ошибка при чтении файла логов: ") + e.what(), 500);
    }
  };
  co_return co_await web::offload(read);
}

void register_logs(web::Router& router) {
  router.add(http::verb::get, "/api/logs", get_logs);
}

}  // namespace velkor::api
