// Sealed telemetry checked by two JWE implementations we did not write, jose
// (Node.js) and jwcrypto (Python), both ways: they open our tokens and we
// open theirs. Each peer is a small command (tests/peer-jose/jwe.mjs,
// tests/jwe-py/jwe_peer.py) run as a child process.
#include "cloud/jwe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace velkor {
namespace {

using testing::Process;
using testing::TempDir;

// Takes the first executable match in PATH order. With PATH unset, or nothing found, it falls back
// to /usr/bin without a check, so a missing program shows only when it is run.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// Expects unpadded text from this alphabet. Each character adds 6 bits and a byte leaves as soon
// as 8 are there: "eyJ" holds 18 bits, gives the two bytes {" and drops the 2 bits left over.
std::string b64url_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    // Bits already written out stay in acc and in time shift off its top; only the 8 bits above
    // the unread remainder are taken.
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct Peer {
  std::string name;
  std::string exe;
  std::string script;
};

std::vector<Peer> peers() {
  return {{"jose", on_path("node"), JOSE_PEER_SCRIPT},
          {"jwcrypto", std::string(JWE_PY_VENV) + "/bin/python", JWCRYPTO_PEER_SCRIPT}};
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Password and text travel as plain command arguments, so the non-ASCII and empty values of
// cases() must survive that passage too.
Outcome run_peer(const Peer& peer, const std::string& command, const std::string& password,
                 const std::string& text) {
  TempDir dir;
  Process process(peer.exe, {peer.script, command, password, text}, {}, dir.path());
  const auto status = process.wait(std::chrono::seconds(60));
  // No status within 60 seconds becomes -1000, outside the exit code range 0 to 255, so a hung
  // peer is not mistaken for success.
  return {status.value_or(-1000), process.out(), process.err()};
}

std::string miner_record() {
  nlohmann::ordered_json record = {{"ip", "10.12.3.41"},
                                   {"mac", "a0:b1:c2:d3:e4:f5"},
                                   {"model", "Antminer S19j Pro"},
                                   {"hashrate", 104.27},
                                   {"status", "Майнер работает"}};
  // "boards" does not exist yet: operator[] adds a null, which the first push_back turns into an
  // array. The chip temperatures come out as 71, 72 and 73.
  for (int i = 0; i < 3; ++i)
    record["boards"].push_back({{"chain", i}, {"temp_chip", 71 + i}, {"freq", 525}});
  return record.dump();
}

struct Case {
  std::string payload;
  std::string password;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {R"({"sensor":"t1","value":23.5})", "farm-password"},
      {R"({"sensor":"t1","value":23.5})", ""},  // the empty password is valid
      {miner_record(), "пароль ✓"},
  };
  return all;
}

TEST(JWEPeers, PeersOpenOurTokens) {
  JWEUtility jwe;
  for (const auto& peer : peers()) {
    for (const auto& c : cases()) {
      const auto token = jwe.encrypt(c.payload, c.password);
      const auto opened = run_peer(peer, "open", c.password, token);
      EXPECT_EQ(opened.status, 0) << peer.name << ": " << opened.err;
      // Compared as exact text, so the peer must print the payload without a newline of its own.
      EXPECT_EQ(opened.out, c.payload) << peer.name;
      // Sealed with another password, ours is refused by the peer too.
      EXPECT_NE(run_peer(peer, "open", c.password + "x", token).status, 0) << peer.name;
    }
  }
}

TEST(JWEPeers, WeOpenPeersTokens) {
  JWEUtility jwe;
  for (const auto& peer : peers()) {
    for (const auto& c : cases()) {
      const auto sealed = run_peer(peer, "seal", c.password, c.payload);
      // Stops the test here, because without a token the header parsing below has nothing to work
      // on.
      ASSERT_EQ(sealed.status, 0) << peer.name << ": " << sealed.err;
      const auto& token = sealed.out;
      // The peer compressed it: its header says "zip":"DEF".
      const auto header_part = token.substr(0, token.find('.'));
      const auto header = nlohmann::json::parse(b64url_decode(header_part));
      EXPECT_EQ(header.value("zip", ""), "DEF") << peer.name << " " << header;
      // Compared as parsed JSON, so key order and spacing do not matter here.
      EXPECT_EQ(jwe.decrypt(token, c.password), nlohmann::json::parse(c.payload))
          << peer.name << " " << token;
      try {
        jwe.decrypt(token, c.password + "x");
        ADD_FAILURE() << peer.name << ": opened with another password";
      } catch (const JWEError& e) {
        // rfind with position 0 matches only at the start, which makes this a prefix check; the
        // rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Decryption failed: ", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velkor
