// The API's envelope and JSON conventions, and the UI bundle's file rules.
#include <gtest/gtest.h>

#include <fstream>

#include "http/api_response.h"
#include "http/message.h"
#include "http/static_files.h"
#include "support/process.h"

namespace velkor::web {
namespace {

using nlohmann::json;

TEST(ApiResponse, EnvelopesWriteMessageDataAndErrorWithTheirStatus) {
  struct Case {
    ApiResponse response;
    unsigned status;
    json body;
  };
  // The three keys are always there, with null where nothing was given. The status travels beside
  // the body: 201 changes only the code, while the message stays "OK". For an exception, its
  // what() becomes the error text.
  const Case cases[] = {
      {SuccessResponse(), 200, {{"message", "OK"}, {"data", nullptr}, {"error", nullptr}}},
      {SuccessResponse(json::array({1, 2}), 201),
       201,
       {{"message", "OK"}, {"data", {1, 2}}, {"error", nullptr}}},
      {BadRequestResponse(),
       400,
       {{"message", "BAD_REQUEST"}, {"data", nullptr}, {"error", nullptr}}},
      {BadRequestResponse("NOT_FOUND", "Запись не найдена"),
       400,
       {{"message", "NOT_FOUND"}, {"data", nullptr}, {"error", "Запись не найдена"}}},
      {InternalServerErrorResponse(std::make_exception_ptr(std::runtime_error("disk full"))),
       500,
       {{"message", "INTERNAL_SERVER_ERROR"}, {"data", nullptr}, {"error", "disk full"}}},
      {InternalServerErrorResponse(),
       500,
       {{"message", "INTERNAL_SERVER_ERROR"}, {"data", nullptr}, {"error", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.to_dict(), c.body);
    Response r = c.response.to_json();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    // Parsing the body back compares content, so the order of keys and the spacing do not matter.
    EXPECT_EQ(json::parse(r.body), c.body) << "status_code is never part of the body";
  }
}

TEST(ApiResponse, DataOfAnotherKindIsRefusedAtConstruction) {
  // A bare number or boolean is refused; text and objects pass here, and an array and null in the
  // table above.
  EXPECT_THROW(SuccessResponse(json(5)), std::invalid_argument);
  EXPECT_THROW(SuccessResponse(json(true)), std::invalid_argument);
  EXPECT_NO_THROW(SuccessResponse(json("text")));
  EXPECT_NO_THROW(SuccessResponse(json::object()));
}

TEST(JsonConventions, DateTimesAreHttpDatesInGmt) {
  using namespace std::chrono;
  // The time is written in GMT whatever the zone of the machine, and the day has two digits, "06".
  EXPECT_EQ(http_date(system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(system_clock::from_time_t(1738000000)), "Mon, 27 Jan 2025 17:46:40 GMT");
}

TEST(RequestBody, OnlyJsonBodiesThatParseAreRead) {
  Request req;
  req.raw.set(http::field::content_type, "text/plain");
  req.raw.body() = R"({"a":1})";
  // The body is valid JSON, so only its content type can be the cause of the 415.
  try {
    req.json();
    FAIL() << "text/plain must not be read as JSON";
  } catch (const BodyError& e) {
    EXPECT_EQ(e.status(), 415u);
  }
  // The parameter after the semicolon must not keep the type from being recognised.
  req.raw.set(http::field::content_type, "application/json; charset=utf-8");
  EXPECT_EQ(req.json(), (json{{"a", 1}}));
  // The accepted content type is still set from above, so now the parse itself fails, and that
  // gives 400 rather than 415.
  req.raw.body() = "{broken";
  try {
    req.json();
    FAIL() << "a broken body must not parse";
  } catch (const BodyError& e) {
    EXPECT_EQ(e.status(), 400u);
  }
}

TEST(QueryAndPath, PercentDecoding) {
  EXPECT_EQ(percent_decode("/api/miners/10.0.0.1%2F24", false), "/api/miners/10.0.0.1/24");
  // With false a plus sign stays a plus. "%zz" and the cut "%4" are no valid escapes and are kept
  // as written instead of failing.
  EXPECT_EQ(percent_decode("a+b%20c%zz%4", false), "a+b c%zz%4");
  auto q = parse_query("EIO=4&transport=polling&t=a%2Bb+c&empty&EIO=3");
  EXPECT_EQ(q["EIO"], "4") << "the first value wins";
  // In a query a plus does mean a blank, and an escaped one stays a plus: "a%2Bb+c" becomes "a+b
  // c".
  EXPECT_EQ(q["t"], "a+b c");
  // A name without "=" still counts as present.
  EXPECT_EQ(q.count("empty"), 1u);
}

TEST(StaticFiles, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-CoqudWjp.css", "text/css; charset=utf-8"},
      {"assets/app.JS", "text/javascript; charset=utf-8"},
      {"assets/manrope-latin-wght-normal-DWlqe-xm.woff2", "font/woff2"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"logo.svg", "image/svg+xml"},
      {"data.bin", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  // The extension is matched without regard to case, as "app.JS" shows; an unknown or absent one
  // falls back to plain bytes.
  for (auto [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(StaticFiles, OnlyRegularFilesInsideTheFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "ui/assets");
  std::ofstream(dir.path() / "ui/assets/a.css") << "body{}";
  // This file really exists next to the root, so refusing it below is due to the path and not to a
  // missing file.
  std::ofstream(dir.path() / "secret.txt") << "outside";
  std::string root = (dir.path() / "ui").string();
  EXPECT_EQ(resolve_static(root, "/assets/a.css"), root + "/assets/a.css");
  // Folders are refused with or without a closing slash, and "/" is not turned into an index page
  // here. "/./assets/a.css" and "//assets/a.css" are refused too, although a file system would
  // find the file under them.
  for (const char* path : {"/assets", "/assets/", "/../secret.txt", "/assets/../../secret.txt",
                           "/./assets/a.css", "//assets/a.css", "/missing.js", "/"})
    EXPECT_EQ(resolve_static(root, path), std::nullopt) << path;
}

}  // namespace
}  // namespace velkor::web
