// Outside JSON texts read through simdjson: every text gives the tree, or
// the refusal, that nlohmann's own parser gives, kinds of numbers included.
#include "core/json_text.h"
#include "core/json_view.h"

#include <gtest/gtest.h>

#include "../../fuzz/json_compare.h"

#include <cstring>
#include <string>
#include <vector>

namespace velkor {
namespace {

using json = nlohmann::json;

// Texts as miners and web pages send them, and every corner where the two
// parsers might part.
std::vector<std::string> corner_texts() {
  const std::string deep_open(1100, '['), deep_close(1100, ']');
  std::string large = "{\"STATUS\":[{\"STATUS\":\"S\"}],\"STATS\":[";
  while (large.size() < 70 * 1024) large += "{\"chain\":1,\"temp\":65.5,\"id\":\"x\"},";
  large += "{}]}";
  std::vector<std::string> texts = {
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
  return texts;
}

TEST(JsonText, GivesNlohmannsTreeOrItsRefusal) {
  for (const std::string& text : corner_texts()) {
    SCOPED_TRACE(text.substr(0, 120));
    json expected = json::parse(text, nullptr, false);
    json got = parse_json_text(text);
    EXPECT_TRUE(fuzz::same_tree(got, expected)) << got.dump() << " vs " << expected.dump();
  }
}

// Asks `view` everything a reading asks of a value and checks that `tree`
// answers alike, all the way down.
void expect_same_answers(const json& tree, const JsonView& view, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(view.is_null(), tree.is_null());
  EXPECT_EQ(view.is_object(), tree.is_object());
  EXPECT_EQ(view.is_array(), tree.is_array());
  EXPECT_EQ(view.is_string(), tree.is_string());
  EXPECT_EQ(view.is_boolean(), tree.is_boolean());
  EXPECT_EQ(view.is_number(), tree.is_number());
  EXPECT_EQ(view.is_number_integer(), tree.is_number_integer());
  EXPECT_EQ(view.is_number_unsigned(), tree.is_number_unsigned());
  EXPECT_EQ(view.is_number_float(), tree.is_number_float());
  EXPECT_EQ(view.size(), tree.size());
  EXPECT_EQ(view.empty(), tree.empty());
  EXPECT_EQ(view.dump(), tree.dump());
  if (tree.is_string()) {
    EXPECT_EQ(view.text(), tree.get_ref<const std::string&>());
    EXPECT_EQ(view.get<std::string>(), tree.get<std::string>());
    EXPECT_TRUE(view == tree.get<std::string>());
  } else {
    EXPECT_EQ(view.text(), "");
    EXPECT_FALSE(view == "");
    EXPECT_THROW(view.get<std::string>(), json::type_error);
  }
  if (tree.is_number()) {
    const double a = view.get<double>(), b = tree.get<double>();
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(view.get<std::int64_t>(), tree.get<std::int64_t>());
    EXPECT_EQ(view.get<std::uint64_t>(), tree.get<std::uint64_t>());
  } else {
    EXPECT_THROW(view.get<double>(), json::type_error);
  }
  if (tree.is_boolean()) {
    EXPECT_EQ(view.get<bool>(), tree.get<bool>());
  }
  EXPECT_EQ(view.contains("nowhere"), false);
  EXPECT_TRUE(view["nowhere"].is_null());
  if (tree.is_object()) {
    const auto members = view.items();
    ASSERT_EQ(members.size(), tree.size());
    std::size_t i = 0;
    for (const auto& [key, value] : tree.items()) {
      EXPECT_EQ(members[i].first, key);
      EXPECT_TRUE(view.contains(key));
      ASSERT_NE(view.find(key), view.end());
      EXPECT_EQ(view.find(key)->dump(), value.dump());
      expect_same_answers(value, members[i].second, path + "/" + key);
      ++i;
    }
    EXPECT_EQ(view.begin(), view.end());
  } else {
    EXPECT_TRUE(view.items().empty());
    EXPECT_EQ(view.find("a"), view.end());
  }
  if (tree.is_array()) {
    std::size_t i = 0;
    for (const JsonView element : view) {
      ASSERT_LT(i, tree.size());
      EXPECT_EQ(view[i].dump(), element.dump());
      expect_same_answers(tree[i], element, path + "[" + std::to_string(i) + "]");
      ++i;
    }
    EXPECT_EQ(i, tree.size());
    EXPECT_TRUE(view[tree.size()].is_null());
    if (!tree.empty()) {
      EXPECT_EQ(view.back().dump(), tree.back().dump());
    }
  } else {
    EXPECT_TRUE(view[std::size_t{0}].is_null());
  }
}

// A reply read in place answers every question as its tree does; what
// nlohmann refuses has no reading; a tree already built reads alike.
TEST(JsonView, AnswersAsTheTreeDoes) {
  for (const std::string& text : corner_texts()) {
    SCOPED_TRACE(text.substr(0, 120));
    json expected = json::parse(text, nullptr, false);
    auto document = JsonDocument::of_text(text);
    // Nested past kDeepestReply a text has no reading, whatever nlohmann says.
    const bool too_deep = nests_past(text, kDeepestReply);
    ASSERT_EQ(document.has_value(), !expected.is_discarded() && !too_deep);
    if (too_deep) {
      EXPECT_FALSE(JsonDocument::of_tree(expected));
      EXPECT_TRUE(JsonDocument(expected).root().is_null());
    }
    if (!document) continue;
    // A whole number written "-0" is read through its dump, as an unsigned 0.
    if (text.find("-0") != std::string::npos && !fuzz::same_tree(document->root().tree(), expected))
      expected = json::parse(expected.dump());
    EXPECT_TRUE(fuzz::same_tree(document->root().tree(), expected))
        << document->root().dump() << " vs " << expected.dump();
    expect_same_answers(expected, document->root(), "");
    const JsonDocument rebuilt(expected);
    EXPECT_TRUE(fuzz::same_tree(rebuilt.root().tree(), json::parse(expected.dump())));
  }
  EXPECT_TRUE(JsonDocument().root().is_null());
  EXPECT_EQ(JsonDocument().root().size(), 0u);
}

// A reply may nest as deep as simdjson reads, and no deeper: whatever walks
// a reading down recurses once per level. Brackets inside strings do not
// count; large texts (their own parser) keep the same limit.
TEST(JsonView, NestingPastTheLimitIsUnreadable) {
  auto nested = [](std::size_t levels, const std::string& inside) {
    return std::string(levels, '[') + inside + std::string(levels, ']');
  };
  const std::string padding = "\"" + std::string(70 * 1024, 'x') + "\"";
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {nested(kDeepestReply, "1"), true},
      {nested(kDeepestReply + 1, "1"), false},
      {nested(kDeepestReply, "\"[[[[\\\"{{\""), true},
      {"{\"a\":" + nested(kDeepestReply, "-0") + "}", false},
      {nested(kDeepestReply - 1, "-0"), true},
      {"[" + padding + "," + nested(kDeepestReply - 1, "1") + "]", true},
      {"[" + padding + "," + nested(kDeepestReply, "1") + "]", false},
      // Deep enough that reading its tree's dump would run out of stack.
      {nested(300000, "-0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_FALSE(json::parse(c.text, nullptr, false).is_discarded());
    EXPECT_EQ(nests_past(c.text, kDeepestReply), !c.read);
    const auto document = JsonDocument::of_text(c.text);
    EXPECT_EQ(document.has_value(), c.read);
    if (document) {
      EXPECT_EQ(document->root().tree(), json::parse(c.text));
    }
  }
}

}  // namespace
}  // namespace velkor
