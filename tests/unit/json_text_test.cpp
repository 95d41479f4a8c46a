// Outside JSON texts read through simdjson: every text gives the tree, or
// the refusal, that nlohmann's own parser gives, kinds of numbers included.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include "../../fuzz/json_compare.h"

#include <string>
#include <vector>

namespace velkor {
namespace {

using json = nlohmann::json;

TEST(JsonText, GivesNlohmannsTreeOrItsRefusal) {
  const std::string deep_open(1100, '['), deep_close(1100, ']');
  std::string large = "{\"STATUS\":[{\"STATUS\":\"S\"}],\"STATS\":[";
  while (large.size() < 70 * 1024) large += "{\"chain\":1,\"temp\":65.5,\"id\":\"x\"},";
  large += "{}]}";
  const std::vector<std::string> texts = {
      // A cgminer reply and a web page as miners send them.
      R"({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11,"Msg":"Summary","Description":"cgminer 4.9.2"}],"SUMMARY":[{"Elapsed":3600,"GHS 5s":"13500.12","GHS av":13499.87,"Hardware Errors":0,"Device Hardware%":0.0}],"id":1})",
      R"({"minertype":"Antminer S19","hostname":"a1","macaddr":"AA:BB:CC:00:11:22","fans":[6000,6120],"chains":[{"index":0,"temp_chip":[61,62.5,-1]}]})",
      // Every kind of number and where nlohmann's kinds change.
      "[0, 5, -5, 1.5, 1e2, 1E-2, -2.5e+3, 0.0, -0.0, -0]",
      "[9223372036854775807, 9223372036854775808, 18446744073709551615]",
      "[-9223372036854775808, -9223372036854775809, 18446744073709551616]",
      "[1e308, 1e400, -1e400, 1e-400, 4.9e-324, 2.2250738585072014e-308]",
      "[0.1, 0.30000000000000004, 123456789012345678901234567890.5]",
      "-0",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      // Strings: escapes, pairs, lone halves, bytes that are no UTF-8,
      // control characters.
      R"(["\u00e9\n\t\"\\\/", "\ud83d\ude00", "\u0000x"])",
      R"(["\ud800"])",
      R"(["\udc00\ud800"])",
      "[\"\xc3\xa9\"]",
      "[\"\xff\xfe\"]",
      "[\"\xc3\"]",
      "[\"a\x01\"]",
      "[\"a\x7f\"]",
      R"(["\x"])",
      // Members twice, empty containers, scalars at the top.
      R"({"a":1,"b":{"c":[]},"a":{"d":null}})",
      "{}",
      "[]",
      "true",
      "null",
      "\"text\"",
      "  {\"a\" : [ true , false ] }  \n",
      // What is no single JSON text.
      "",
      "   ",
      "{} x",
      R"({"STATUS":[]}{"SUMMARY":[]})",
      "{\"a\":1,}",
      "[1,2",
      "{'a':1}",
      "nul",
      "[NaN]",
      std::string("{\"a\":1}\0", 8),
      "\xef\xbb\xbf{\"bom\":1}",
      deep_open + deep_close,
      large,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    json expected = json::parse(text, nullptr, false);
    json got = parse_json_text(text);
    EXPECT_TRUE(fuzz::same_tree(got, expected)) << got.dump() << " vs " << expected.dump();
  }
}

}  // namespace
}  // namespace velkor
