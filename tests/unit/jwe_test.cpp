/*
 * Seals JSON texts into compact tokens with a password, opens them again, and checks both the
 * token's form and the failures. The helpers split a token at its dots, join the parts again and
 * decode base64url on their own, so a test can alter one part and hand the result to decrypt.
 * Refusals are expected as JWEError, compared by prefix where the reason may vary and in full
 * where it is fixed. A last test, apart from the tokens, checks the text given for the local
 * address.
 */
#include "cloud/jwe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor {
namespace {

// Keeps empty parts, which the token's second part needs: "a..b" gives "a", "" and "b". An empty
// text gives one empty part.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    // When no dot is left, npos - start is still at least the length of the rest, so substr takes
    // everything to the end.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Undoes split: the dot goes before each part but the first, so empty parts survive the round
// trip.
std::string join(const std::vector<std::string>& parts) {
  std::string token;
  for (std::size_t i = 0; i < parts.size(); ++i) token += (i ? "." : "") + parts[i];
  return token;
}

// Plain base64url decoding, for reading the header back.
std::string b64url_decode(const std::string& text) {
  // A character's position here is its six-bit value: 'A' is 0, '-' is 62 and '_' is 63. The order
  // must therefore not change.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    // Emits a byte as soon as eight bits are waiting. 16 characters carry 96 bits and give 12
    // bytes; 22 characters carry 132 bits and give 16 bytes, with the four bits left over dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string miner_record() {
  nlohmann::ordered_json record = {{"ip", "10.12.3.41"},
                                   {"mac", "a0:b1:c2:d3:e4:f5"},
                                   {"model", "S19j Pro"},
                                   {"hashrate", 104.27},
                                   {"status", "online"}};
  // "boards" does not exist yet: the first push_back turns the null value into an array.
  for (int i = 0; i < 3; ++i)
    record["boards"].push_back({{"chain", i}, {"temp_chip", 71 + i}, {"freq", 525}});
  record["pools"] = {{{"url", "stratum+tcp://pool.example:3333"}, {"user", "farm.worker1"}}};
  return record.dump();
}

TEST(JWEUtility, TokenHasFivePartsTheSecondEmptyAndTheCompactHeader) {
  JWEUtility jwe;
  const auto parts = split(jwe.encrypt(R"({"ip":"10.0.0.1"})", "secret"));
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(b64url_decode(parts[0]), R"({"alg":"dir","enc":"A256GCM","zip":"DEF"})");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(b64url_decode(parts[2]).size(), 12u);  // 96-bit IV
  EXPECT_EQ(b64url_decode(parts[4]).size(), 16u);  // 128-bit tag
  for (const auto& part : parts)
    EXPECT_EQ(
        part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << part;
}

TEST(JWEUtility, OpensWhatItSealsWithTheSamePassword) {
  struct Case {
    std::string payload;
    std::string password;
  };
  const Case cases[] = {
      {R"({"temp":41.5})", "secret"},
      {R"({"temp":41.5})", ""},  // the empty password is a password
      {miner_record(), "пароль с пробелами"},
      {R"(["Майнер перегрелся","✓",null,true,-0.5e3])", "p"},
      {R"("just a string")", std::string(1000, 'x')},
      {std::string(R"({"big":")") + std::string(200000, 'a') + "\"}", "secret"},
  };
  JWEUtility jwe;
  for (const auto& c : cases) {
    const auto token = jwe.encrypt(c.payload, c.password);
    // Compares parsed values, not text, so spacing or key order in the payload would not matter.
    EXPECT_EQ(jwe.decrypt(token, c.password), nlohmann::json::parse(c.payload))
        << c.payload.substr(0, 60);
  }
  // Repetitive text shrinks: the payload is compressed before sealing.
  EXPECT_LT(jwe.encrypt(cases[5].payload, "secret").size(), 2000u);
}

// In GCM an IV must not repeat under one key, so the same payload and password must still give a
// new IV each time. The sets drop duplicates, so a single repeat among the 200 would leave 199.
TEST(JWEUtility, EveryTokenHasItsOwnIv) {
  JWEUtility jwe;
  std::set<std::string> ivs, tokens;
  for (int i = 0; i < 200; ++i) {
    const auto token = jwe.encrypt(R"({"same":"payload"})", "secret");
    tokens.insert(token);
    ivs.insert(split(token)[2]);
  }
  EXPECT_EQ(ivs.size(), 200u);
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(JWEUtility, AnotherPasswordIsRefused) {
  JWEUtility jwe;
  const auto token = jwe.encrypt(R"({"a":1})", "secret");
  // Near misses: another letter case, a trailing space, and the empty password, which is a valid
  // one for sealing.
  for (const std::string other : {"Secret", "secret ", ""}) {
    try {
      jwe.decrypt(token, other);
      ADD_FAILURE() << "opened with '" << other << "'";
    } catch (const JWEError& e) {
      // rfind with position 0 matches at the start or not at all, which makes this a test for the
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Decryption failed: ", 0), 0u) << e.what();
    }
  }
}

// Any change to any part of a token is noticed, including characters whose
// low bits a lenient base64 reader would drop.
TEST(JWEUtility, AnAlteredTokenIsRefused) {
  JWEUtility jwe;
  const auto token = jwe.encrypt(miner_record(), "secret");
  const auto parts = split(token);
  struct Case {
    std::size_t part;
    std::size_t pos;  // npos: the last character; in the empty part, a character added
  };
  const Case cases[] = {{0, 3},
                        {0, std::string::npos},
                        {1, 0},
                        {2, 0},
                        {2, std::string::npos},
                        {3, 0},
                        {3, 100},
                        {3, std::string::npos},
                        {4, 5},
                        {4, std::string::npos}};
  for (const auto& c : cases) {
    auto altered = parts;
    auto& part = altered[c.part];
    // The second part is empty in a sound token, so there is nothing to replace and pos is not
    // used.
    if (part.empty()) {
      part = "A";
    } else {
      const std::size_t pos = c.pos == std::string::npos ? part.size() - 1 : c.pos;
      // The new character always differs from the old one and stays within the base64url alphabet.
      // In the tag's last character, changing 'A' to 'B' touches just one of the four spare bits,
      // so the decoded bytes stay the same and the token must be refused all the same.
      part[pos] = part[pos] == 'B' ? 'C' : 'B';
    }
    try {
      const auto opened = jwe.decrypt(join(altered), "secret");
      ADD_FAILURE() << "part " << c.part << " at " << c.pos << " opened: " << opened;
    } catch (const JWEError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Decryption failed: ", 0), 0u) << e.what();
    }
  }
  EXPECT_NO_THROW(jwe.decrypt(token, "secret"));  // the original still opens
}

TEST(JWEUtility, MalformedTokensFailWithTheirReason) {
  JWEUtility jwe;
  const auto parts = split(jwe.encrypt(R"({"a":1})", "secret"));
  struct Case {
    std::string token;
    std::string message;
  };
  // Each row spoils one thing in a token that is otherwise sound. Dropping four characters of the
  // IV leaves 9 bytes, and 20 characters of the tag give 15, while the IV ending in "=" keeps its
  // length and fails for the character alone.
  const Case cases[] = {
      {"", "Decryption failed: a compact token has five parts joined by \".\""},
      {join({parts[0], parts[1], parts[2], parts[3]}),
       "Decryption failed: a compact token has five parts joined by \".\""},
      {join({parts[0], parts[1], parts[2], parts[3], parts[4], ""}),
       "Decryption failed: a compact token has five parts joined by \".\""},
      {join({parts[0], parts[1], parts[2].substr(0, 15) + "=", parts[3], parts[4]}),
       "Decryption failed: the initialisation vector is not base64url text"},
      {join({parts[0], parts[1], parts[2].substr(4), parts[3], parts[4]}),
       "Decryption failed: the initialisation vector is not 96 bits"},
      {join({parts[0], parts[1], parts[2], parts[3], parts[4].substr(0, 20)}),
       "Decryption failed: the authentication tag is not 128 bits"},
      {join({parts[0], parts[1], parts[2], parts[3] + "+", parts[4]}),
       "Decryption failed: the ciphertext is not base64url text"},
      // {"alg":"A256KW","enc":"A256GCM"}
      {join(
           {"eyJhbGciOiJBMjU2S1ciLCJlbmMiOiJBMjU2R0NNIn0", parts[1], parts[2], parts[3], parts[4]}),
       "Decryption failed: the header's \"alg\" is not \"dir\""},
      // {"alg":"dir","enc":"A128GCM","zip":"DEF"}
      {join({"eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIiwiemlwIjoiREVGIn0", parts[1], parts[2],
             parts[3], parts[4]}),
       "Decryption failed: the header's \"enc\" is not \"A256GCM\""},
  };
  for (const auto& c : cases) {
    try {
      jwe.decrypt(c.token, "secret");
      ADD_FAILURE() << c.token << " opened";
    } catch (const JWEError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(JWEUtility, NoPasswordAndNothingToInflateAreFailures) {
  JWEUtility jwe;
  const auto token = jwe.encrypt("", "secret");  // an empty payload still seals
  EXPECT_EQ(split(token).size(), 5u);
  // Takes the call as a callable, so that sealing and opening can share one check of the whole
  // message.
  const auto expect_failure = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no failure, expected " << message;
    } catch (const JWEError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  // The password is right, so the failure comes from the content: an empty payload leaves nothing
  // to inflate.
  expect_failure([&] { jwe.decrypt(token, "secret"); },
                 "Decryption failed: Failed to decompress payload");
  // A missing password differs from an empty one, which seals and opens normally in the table
  // above.
  expect_failure([&] { jwe.encrypt("{}", std::nullopt); }, "Encryption failed: no password given");
  expect_failure([&] { jwe.decrypt(token, std::nullopt); }, "Decryption failed: no password given");
  // Not JSON inside: the parser's reason follows the prefix.
  const auto not_json = jwe.encrypt("{not json", "secret");
  try {
    jwe.decrypt(not_json, "secret");
    ADD_FAILURE() << "opened";
  } catch (const JWEError& e) {
    // Compares just the start, since the rest of the text is the JSON library's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("Decryption failed: [json.exception.parse_error", 0), 0u)
        << e.what();
  }
  // The contexts survive failures.
  EXPECT_EQ(jwe.decrypt(jwe.encrypt(R"({"ok":true})", "secret"), "secret")["ok"], true);
}

TEST(LocalIp, IsAnIpv4AddressOrTheUnknownText) {
  const auto ip = get_local_ip();
  in_addr address{};
  // The result depends on the machine, so either outcome passes. inet_pton returns 1 for a valid
  // address and 0 for other text, hence the comparison with 1.
  EXPECT_TRUE(ip == kLocalIpUnknown || inet_pton(AF_INET, ip.c_str(), &address) == 1) << ip;
}

}  // namespace
}  // namespace velkor
