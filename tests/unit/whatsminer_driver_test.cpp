// Whatsminer readings from recorded btminer replies (its own fault codes,
// the PSU fan as a number, quoted firmware versions, the sleep flag in
// `status`), its refusals in every STATUS form, and the privileged API's
// cryptography against OpenSSL's own tools.
#include <gtest/gtest.h>

#include <functional>

#include "miners/drivers/whatsminer.h"
#include "miners/drivers/whatsminer_crypto.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// The extra pair of braces makes STATUS an array holding one object, the list form; the `status`
// reply in m30s() has the bare letter instead.
json envelope(const char* section, json list) {
  return json{{"STATUS", {{{"STATUS", "S"}, {"Code", 131}, {"Description", "whatsminer v1.3"}}}},
              {section, std::move(list)},
              {"id", 1}};
}

// A healthy three-board unit, changed piecemeal by the tests. Numbers come both bare and quoted
// ("MHS 5s":"86250000.5", "Temperature":"70"), so the reading has to accept either. btmineroff is
// text too, "true" or "false".
WhatsminerReplies m30s(const char* btmineroff) {
  WhatsminerReplies r;
  r.summary = envelope("SUMMARY", json::parse(R"([{"Elapsed":4000,"MHS av":86000000.0,
      "MHS 5s":"86250000.5","Factory GHS":88000,"Power":3344,"Power Limit":3600,
      "Power Fanspeed":7080,"Fan Speed In":4800,"Fan Speed Out":"4810","MAC":"C8:11:22:33:44:55",
      "Firmware Version":"'20220419.22.REL'","Error Code Count":2,"Error Code 0":"530",
      "Error Code 1":111,"Uptime":4100,"Env Temp":28.5,"Accepted":5,"Rejected":0}])"));
  r.pools = envelope("POOLS", json::parse(R"([{"POOL":0,"URL":"stratum+tcp://p:3333",
      "Status":"Alive","Stratum Active":true,"User":"farm.m1"}])"));
  r.edevs = envelope("DEVS", json::parse(R"([
      {"ASC":0,"Slot":0,"Enabled":"Y","Status":"Alive","Temperature":71.2,"Chip Temp Max":84.0,
       "MHS av":28700000.0,"MHS 5s":28750000.0,"Effective Chips":156,"PCB SN":"PCB-A"},
      {"ASC":1,"Slot":1,"Enabled":"Y","Status":"Alive","Temperature":"70","Chip Temp Max":"83.6",
       "MHS av":28600000.0,"MHS 5s":"28650000","Effective Chips":"150","PCB SN":"PCB-B"},
      {"ASC":2,"Slot":2,"Enabled":"Y","Status":"Alive","Temperature":72,"Chip Temp Max":85,
       "MHS av":28700000.0,"MHS 5s":28850000.5,"Effective Chips":156,"PCB SN":"PCB-C"}])"));
  r.devdetails =
      envelope("DEVDETAILS", json::parse(R"([{"DEVDETAILS":0,"Model":"M30S+","Chips":156},
      {"DEVDETAILS":1,"Model":"M30S+","Chips":156},{"DEVDETAILS":2,"Model":"M30S+","Chips":156}])"));
  r.status = json{{"STATUS", "S"},
                  {"When", 1700000000},
                  {"Code", 131},
                  {"Msg", {{"btmineroff", btmineroff}, {"Firmware Version", "'20220419.22.REL'"}}},
                  {"Description", ""}};
  return r;
}

TEST(WhatsminerReading, MapsBtminerReplies) {
  MinerReading r = whatsminer_reading(m30s("false"));
  EXPECT_EQ(r.make, "Whatsminer");
  EXPECT_EQ(r.firmware, "Stock");
  EXPECT_EQ(r.model, "M30S+");
  EXPECT_EQ(r.mac, "c8:11:22:33:44:55");
  EXPECT_EQ(r.fw_ver, "20220419.22.REL");
  // Uptime (4100) wins over Elapsed (4000); the sparse summary further down shows the fallback.
  EXPECT_EQ(r.uptime, 4100);
  // The rate comes from "MHS 5s", not "MHS av", and is turned from MH/s into H/s: 86250000.5 times
  // 1e6. The factory rate is in GH/s, hence 1e9.
  EXPECT_DOUBLE_EQ(*r.hashrate, 86250000.5e6);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 88000e9);
  EXPECT_EQ(r.wattage, 3344);
  EXPECT_EQ(r.wattage_limit, 3600);
  EXPECT_EQ(r.fan_psu, json(7080));
  ASSERT_EQ(r.fans.size(), 2u);
  EXPECT_EQ(r.fans[0].speed, 4800);
  EXPECT_EQ(r.fans[1].speed, 4810);
  // 28.5 rounds up to 29, just as the board's "83.6" below gives 84.
  EXPECT_EQ(r.env_temp, 29);
  // None of the recorded replies tells the LED's state, so it must stay unknown rather than become
  // false.
  EXPECT_EQ(r.fault_light, std::nullopt);
  EXPECT_EQ(r.is_sleep, false);
  EXPECT_EQ(r.is_mining, true);

  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, "Whatsminer error code 530");
  // A quoted "530" and a bare 111 both end up as text.
  EXPECT_EQ(r.errors[0].code, "530");
  EXPECT_EQ(r.errors[1].code, "111");

  ASSERT_EQ(r.hashboards.size(), 3u);
  const auto& b = r.hashboards[1];
  EXPECT_EQ(b.slot, 1);
  EXPECT_DOUBLE_EQ(*b.hashrate, 28650000e6);
  EXPECT_EQ(b.temp, 70);
  EXPECT_EQ(b.chip_temp, 84);
  EXPECT_EQ(b.chips, 150);
  // The expected count comes from `devdetails` (156) and the working chips from `edevs` (150), so
  // the difference shows lost chips. Over three boards 468 are expected.
  EXPECT_EQ(b.expected_chips, 156);
  EXPECT_EQ(b.serial_number, "PCB-B");
  EXPECT_EQ(r.expected_chips, 468);

  r.ip = "127.0.0.9";
  finish_reading(r);
  // finish_reading() adds up the boards: 156 + 150 + 156. The percentage below comes to about
  // 98.01.
  EXPECT_EQ(r.total_chips, 462);
  EXPECT_NEAR(*r.percent_expected_hashrate, 100.0 * 86250000.5e6 / 88000e9, 1e-9);
}

// The fault list is "Error Code 0" up to the count, in that order, whatever
// the count says: a count of 10^15 must not be walked number by number (it
// held the collector's only thread for good), and only keys spelled as the
// firmware writes them count.
TEST(WhatsminerReading, FaultListTakesTheListedCodesBelowTheCountInOrder) {
  WhatsminerReplies replies = m30s("false");
  replies.summary = envelope("SUMMARY", json::parse(R"([{"Elapsed":4000,
      "Error Code Count":1000000000000000,"Error Code 12":"12","Error Code 3":"3",
      "Error Code 999999999999999":"last","Error Code 1000000000000000":"past",
      "Error Code 07":"zero-led","Error Code -1":"minus","Error Code 5x":"tail",
      "Error Code ":"none","Error Code 0":530}])"));
  std::vector<std::string> codes;
  for (const auto& e : whatsminer_reading(replies).errors) codes.push_back(*e.code);
  // Codes are ordered by number, not by key text, which would put 12 before 3. The key equal to
  // the count is out, the one just below it is in, and "07", "-1", "5x" and the empty suffix are
  // ignored.
  EXPECT_EQ(codes, (std::vector<std::string>{"530", "3", "12", "last"}));

  // A zero or negative count means no faults, even with an "Error Code 0" present.
  for (const char* count : {"0", "-3"}) {
    replies.summary = envelope("SUMMARY", json::parse(std::string(R"([{"Error Code Count":)") +
                                                      count + R"(,"Error Code 0":"1"}])"));
    EXPECT_TRUE(whatsminer_reading(replies).errors.empty()) << count;
  }
}

TEST(WhatsminerReading, AsleepByStatusAndSparseSummary) {
  WhatsminerReplies replies = m30s("true");
  // An older build: no Uptime, no PSU fan, no fault list, a bare MHS av.
  replies.summary = envelope("SUMMARY", json::parse(R"([{"Elapsed":77,"MHS av":0,
      "Firmware Version":"20210322.22.REL"}])"));
  MinerReading r = whatsminer_reading(replies);
  EXPECT_EQ(r.is_sleep, true);
  EXPECT_EQ(r.is_mining, false);
  // With no Uptime in the summary, Elapsed is taken.
  EXPECT_EQ(r.uptime, 77);
  EXPECT_EQ(r.fw_ver, "20210322.22.REL");
  EXPECT_TRUE(r.fan_psu.is_null());
  EXPECT_TRUE(r.fans.empty());
  EXPECT_TRUE(r.errors.empty());
  // Values the unit did not send stay empty instead of turning into 0 or an empty text.
  EXPECT_FALSE(r.expected_hashrate);
  EXPECT_FALSE(r.mac);

  // Firmware version from `status` when the summary has none.
  replies.summary = envelope("SUMMARY", json::parse(R"([{"Elapsed":77}])"));
  // The quotes inside the value are stripped on this path as well.
  EXPECT_EQ(whatsminer_reading(replies).fw_ver, "20220419.22.REL");
}

TEST(WhatsminerStatus, RefusalsInEveryForm) {
  // An empty refused_with marks a reply that must pass without an exception; otherwise it is the
  // code the error has to carry.
  struct Case {
    const char* name;
    json reply;
    std::optional<int> refused_with;
  };
  const Case cases[] = {
      {"bare letter, refused",
       json::parse(
           R"({"STATUS":"E","When":1,"Code":45,"Msg":"permission denied","Description":""})"),
       45},
      {"bare letter, bad token",
       json::parse(R"({"STATUS":"E","When":1,"Code":135,"Msg":"check token err"})"), 135},
      {"bare letter, fine",
       json::parse(R"({"STATUS":"S","Code":131,"Msg":{"btmineroff":"false"}})"), std::nullopt},
      {"list, refused",
       json::parse(R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"Invalid command"}]})"), 14},
      {"list, fine", json::parse(R"({"STATUS":[{"STATUS":"S","Code":131}],"SUMMARY":[]})"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused_with) {
      EXPECT_NO_THROW(check_whatsminer_status(c.reply));
      continue;
    }
    try {
      check_whatsminer_status(c.reply);
      // Without this line a refusal that throws nothing would pass the test.
      ADD_FAILURE() << "accepted";
    } catch (const MinerApiError& e) {
      EXPECT_EQ(e.code(), c.refused_with);
      EXPECT_EQ(std::string(e.what()), c.reply["Msg"].is_string()
                                           ? c.reply["Msg"].get<std::string>()
                                           : c.reply["STATUS"][0]["Msg"].get<std::string>());
    }
  }
}

template <typename T>
T run(awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

// The privileged API's cryptography checked by OpenSSL's command line, a
// peer we did not write: md5-crypt as `openssl passwd -1`, and the command
// envelope opened with `openssl enc -d -aes-256-ecb` under sha256(key).
std::string shell(const std::string& command) {
  std::string out;
  // If the pipe cannot be opened the result is empty, and the comparisons that use it then fail.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  // Appending by length keeps NUL bytes, which the decrypted envelope contains as padding.
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string quoted(const std::string& text) {
  // Inside single quotes the shell takes all characters literally except the quote itself, so that
  // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string openssl_md5_crypt(const std::string& password, const std::string& salt) {
  // The tool prints the whole "$1$salt$hash" text and a line end; the line end is cut so the
  // result can be compared directly.
  std::string out = shell("openssl passwd -1 -salt " + quoted(salt) + " " + quoted(password));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(WhatsminerCrypto, Md5CryptMatchesOpenssl) {
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "BQ5hoXV9"},
      {"", "abc"},                                     // empty password
      {"s3cret-password-longer-than-16", "12345678"},  // several md5 blocks
      {"pässwörd with blanks", "zU4gvW30"},            // UTF-8 bytes
      {"admin", "toolongsalt99"},                      // salt cut at 8
  };
  for (const auto& [password, salt] : cases) {
    SCOPED_TRACE(password + " / " + salt);
    EXPECT_EQ(md5_crypt(password, salt), openssl_md5_crypt(password, salt));
  }
  // The bare hash is the part after the last dollar sign. The next test uses this same value as
  // its key.
  EXPECT_EQ(md5_crypt_hash("admin", "BQ5hoXV9"), "RxmaDUO33TS7O26yeMHZ81");
}

TEST(WhatsminerCrypto, EnvelopeOpensWithOpensslAndCarriesTheSignature) {
  const WhatsminerToken token{"1700009080", "BQ5hoXV9", "zU4gvW30"};
  json command = {{"cmd", "set_led"}, {"param", "auto"}};
  json envelope = whatsminer_envelope(command, token, "admin");
  ASSERT_EQ(envelope["enc"], 1);
  ASSERT_TRUE(envelope["data"].is_string());

  // md5-crypt of "admin" under the token's salt, "BQ5hoXV9".
  const std::string key = "RxmaDUO33TS7O26yeMHZ81";
  // The tool's -K option takes the AES key in hex: 64 digits for 32 bytes. The resize below drops
  // the line end that follows them.
  std::string aes_key = shell("printf %s " + quoted(key) + " | sha256sum | cut -c1-64");
  aes_key.resize(64);
  // -A reads the base64 as one long line, and -nopad leaves the NUL padding in place, so the text
  // comes out in whole 16-byte blocks and is trimmed before parsing.
  std::string plain =
      shell("printf %s " + quoted(envelope["data"].get<std::string>()) +
            " | openssl base64 -d -A | openssl enc -d -aes-256-ecb -nopad -K " + aes_key);
  ASSERT_EQ(plain.size() % 16, 0u);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  json opened = json::parse(plain, nullptr, false);
  ASSERT_FALSE(opened.is_discarded()) << plain;
  EXPECT_EQ(opened["cmd"], "set_led");
  EXPECT_EQ(opened["param"], "auto");
  // sign = md5-crypt(key + the last four digits of time, newsalt).
  std::string sign = openssl_md5_crypt(key + "9080", "zU4gvW30");
  // The envelope's token holds the hash alone, so the "$1$salt$" prefix is put back before
  // comparing. The time 1700009080 contributes "9080".
  EXPECT_EQ("$1$zU4gvW30$" + opened["token"].get<std::string>(), sign);

  // And back: what the unit encrypts opens under the same key; noise or
  // half a block does not.
  auto back = whatsminer_decrypt(key, whatsminer_encrypt(key, R"({"STATUS":"S","Code":131})"));
  // The text is no multiple of 16 bytes, so the equality below also shows that decrypting removes
  // the padding.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"STATUS":"S","Code":131})");
  EXPECT_FALSE(whatsminer_decrypt(key, "not base64!"));
  // Valid base64, but it decodes to 5 bytes, less than one AES block.
  EXPECT_FALSE(whatsminer_decrypt(key, base64_encode("short")));
}

TEST(WhatsminerCrypto, TokenFromGetTokenReplies) {
  auto token = whatsminer_token(json::parse(
      R"({"STATUS":"S","When":1,"Code":134,"Msg":{"time":"9080","salt":"BQ5hoXV9","newsalt":"zU4gvW30"},"Description":""})"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->time, "9080");
  EXPECT_EQ(token->salt, "BQ5hoXV9");
  EXPECT_EQ(token->newsalt, "zU4gvW30");
  // A numeric time is taken as its digits; a missing part is no token.
  auto numeric =
      whatsminer_token(json::parse(R"({"Msg":{"time":1700009080,"salt":"a","newsalt":"b"}})"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->time, "1700009080");
  EXPECT_FALSE(whatsminer_token(json::parse(R"({"Msg":{"time":"1","salt":"a"}})")));
  // Msg is a text here rather than an object, as when the unit refuses the request.
  EXPECT_FALSE(whatsminer_token(json::parse(R"({"Msg":"permission denied"})")));
}

}  // namespace
}  // namespace velkor::miners
