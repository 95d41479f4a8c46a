// The farm simulator's wire fidelity, seen through raw sockets: what a driver
// meets byte for byte (NUL endings, the S9's missing comma, joined replies,
// Digest challenges), and the control interface's effects on the wire
// (switching off, moving a miner, reboots, faults), Whatsminer's token
// exchange and Avalon's extended statistics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/farm_sim.h"

namespace velkor::testing {
namespace {

using nlohmann::json;

// One exchange on a fresh connection: sends the bytes, reads until the peer
// closes or nothing comes for `quiet`. Nothing when the connection is refused.
struct Raw {
  // Whatever arrived before the exchange ended, a trailing NUL included. Bytes received ahead of a
  // reset or a silence are kept, so a test can look at a partial reply.
  std::string bytes;
  bool closed = false;  // the peer closed (otherwise it fell silent)
  bool reset = false;   // ... by resetting the connection
};

std::optional<Raw> exchange(const std::string& ip, std::uint16_t port, const std::string& bytes,
                            std::chrono::milliseconds quiet = 10s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    // A refused connection is an expected outcome, a miner that is switched off or rebooting. Any
    // other connect error throws, so a broken test setup cannot pass for a refusal in refused().
    if (err == ECONNREFUSED) return std::nullopt;
    throw std::runtime_error("connect to " + ip + " failed: " + std::strerror(err));
  }
  // SO_RCVTIMEO takes seconds and microseconds apart, so 700 ms becomes 0 s and 700000 us, and 10
  // s becomes 10 s and 0 us. The limit applies to each recv() anew, so a long reply that keeps
  // arriving is not cut off.
  timeval tv{static_cast<time_t>(quiet.count() / 1000),
             static_cast<suseconds_t>(quiet.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Raw raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Zero bytes mean an orderly close and ECONNRESET means a reset, which also counts as closed.
    // A timeout is a negative result with another errno and leaves both flags false. errno has to
    // be read here, before close().
    raw.reset = n < 0 && errno == ECONNRESET;
    raw.closed = n == 0 || raw.reset;
    break;
  }
  ::close(fd);
  return raw;
}

// Sends one cgminer-style JSON command to port 4028 and returns the reply untouched, its NUL
// ending included, for tests that check the framing itself. An empty parameter is left out of the
// request altogether.
std::string rpc_raw(const std::string& ip, const std::string& command,
                    const std::string& parameter = "") {
  json request{{"command", command}};
  if (!parameter.empty()) request["parameter"] = parameter;
  auto raw = exchange(ip, 4028, request.dump());
  if (!raw) throw std::runtime_error(ip + ":4028 refused the connection");
  return raw->bytes;
}

// Checks the NUL ending, drops that byte and parses the rest. The EXPECT does not stop the test,
// so an empty or malformed reply goes on to json::parse, which throws. Replies that are broken on
// purpose have to be read through rpc_raw() or exchange() instead.
json rpc(const std::string& ip, const std::string& command, const std::string& parameter = "") {
  std::string raw = rpc_raw(ip, command, parameter);
  EXPECT_TRUE(!raw.empty() && raw.back() == '\0') << raw;
  return json::parse(raw.substr(0, raw.size() - 1));
}

// True when nobody listens on the port. A miner that accepts the connection but stays silent gives
// false, after a wait of up to 2 s.
bool refused(const std::string& ip, std::uint16_t port) {
  return !exchange(ip, port, "{\"command\":\"version\"}", 2s).has_value();
}

struct WebReply {
  int status = 0;
  std::string headers;  // raw header block
  std::string body;
};

// Sends one HTTP request to port 80. Each line in extra_headers must bring its own CRLF, because
// Content-Length is appended straight after it. "Connection: close" asks the peer to close after
// the reply, which is what ends the read in exchange() before its 10 s limit.
WebReply web(const std::string& ip, const std::string& method, const std::string& target,
             const std::string& extra_headers = "", const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + ip +
                        "\r\nConnection: close\r\n" + extra_headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto raw = exchange(ip, 80, request);
  if (!raw) throw std::runtime_error(ip + ":80 refused the connection");
  WebReply reply;
  auto end = raw->bytes.find("\r\n\r\n");
  if (raw->bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
    throw std::runtime_error("not an HTTP reply: " + raw->bytes.substr(0, 80));
  // "HTTP/1.1 " is nine characters long, so the status code is the three digits from offset 9:
  // "HTTP/1.1 401 ..." gives 401. The prefix check above guarantees that offset.
  reply.status = std::stoi(raw->bytes.substr(9, 3));
  reply.headers = raw->bytes.substr(0, end);
  // Skips the four bytes of the blank line. The body is taken as it came, with no transfer
  // decoding.
  reply.body = raw->bytes.substr(end + 4);
  return reply;
}

// Lower-case hex, two digits per byte, so the 16-byte MD5 gives 32 characters. Digest hashes these
// texts again, so the letter case affects the final response.
std::string md5_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

// Returns the quoted value of a challenge field, or an empty string when it is absent or unquoted.
// For qop="auth" the search stops at the q, the offset moves on by 3 + 2 to the a, and the text up
// to the next quote is auth.
std::string challenge_field(const std::string& headers, const std::string& name) {
  auto at = headers.find(name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return headers.substr(at, headers.find('"', at) - at);
}

// The Authorization header answering a challenge, written from RFC 7616.
std::string digest_header(const std::string& nonce, const std::string& method,
                          const std::string& uri, const std::string& password) {
  // The realm must equal the one in the challenge, since it goes into the first hash. The client
  // nonce and the count are fixed, so the same nonce, method, URI and password give the same
  // header on every call.
  const std::string realm = "antMiner Configuration", cnonce = "0a4f113b", nc = "00000001";
  std::string ha1 = md5_hex("root:" + realm + ":" + password);
  std::string ha2 = md5_hex(method + ":" + uri);
  // The nonce, count and client nonce hashed here must be the ones written into the header below,
  // because the server recomputes the response from those fields. The second hash ties the answer
  // to one method and one URI.
  std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Authorization: Digest username=\"root\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
         "\", response=\"" + response + "\"\r\n";
}

// GET with Digest: the challenge first, then the answer to it.
WebReply digest_get(const std::string& ip, const std::string& uri, const std::string& password) {
  // This request goes out without credentials just to obtain a nonce. The answer travels on a new
  // connection, so the nonce has to outlive the one it was issued on. The final status is left for
  // the caller to check.
  WebReply challenge = web(ip, "GET", uri);
  std::string nonce = challenge_field(challenge.headers, "nonce");
  return web(ip, "GET", uri, digest_header(nonce, "GET", uri, password));
}

// Polls until the predicate holds (false after the deadline).
template <class F>
bool eventually(F predicate, std::chrono::milliseconds deadline = 10s) {
  // The deadline is looked at between polls, so a slow predicate can overrun it. An exception from
  // the predicate is not caught here and leaves the test.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Miners take consecutive addresses from `first`, and the kinds in `mix` are dealt out in order:
// two miners of "whatsminer,avalon" put the Whatsminer on .1 and the Avalon on .2. Tests that
// leave the password empty log in with "root".
FarmSimOptions farm(int count, std::string first, std::string mix,
                    std::vector<std::string> extra_args = {}, std::string password = "") {
  FarmSimOptions options;
  options.count = count;
  options.first = std::move(first);
  options.mix = std::move(mix);
  options.extra_args = std::move(extra_args);
  options.password = std::move(password);
  return options;
}

TEST(FarmSimRpc, FramingAndAntminerQuirks) {
  FarmSim sim(farm(2, "127.0.21.1", "stock"));
  // The stock mix puts an S19 on the first address and an S9 on the second. The expectations below
  // depend on that order.
  const std::string s19 = "127.0.21.1", s9 = "127.0.21.2";

  std::string summary = rpc_raw(s19, "summary");
  // An assertion that stops the test, because the check on the last but one byte needs at least
  // two.
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary.back(), '\0');
  EXPECT_NE(summary[summary.size() - 2], '\0') << "exactly one NUL";
  json parsed = json::parse(summary.substr(0, summary.size() - 1));
  EXPECT_TRUE(parsed["SUMMARY"][0]["GHS 5s"].is_string());

  // A joined command returns an object keyed by command name, each value an array holding that
  // command's complete reply. Hence the extra [0] before STATUS, STATS and POOLS below.
  json joined = rpc(s19, "summary+pools+stats");
  for (const char* part : {"summary", "pools", "stats"}) {
    ASSERT_TRUE(joined[part].is_array()) << part;
    ASSERT_EQ(joined[part].size(), 1u) << part;
    EXPECT_EQ(joined[part][0]["STATUS"][0]["STATUS"], "S") << part;
  }
  json s19_data = joined["stats"][0]["STATS"][1];
  EXPECT_EQ(s19_data["chain_acn1"], 126);
  EXPECT_TRUE(s19_data["temp_chip1"].is_string());  // "62-62-74-74"
  EXPECT_NE(s19_data["temp_chip1"].get<std::string>().find('-'), std::string::npos);
  EXPECT_EQ(joined["pools"][0]["POOLS"].size(), 3u);

  std::string s9_stats = rpc_raw(s9, "stats");
  // The two STATS objects touch without a comma, which makes the whole reply invalid JSON. The
  // next check drops the final NUL first, so the parse failure comes from the missing comma and
  // not from the framing.
  EXPECT_NE(s9_stats.find("\"Type\":\"Antminer S9\"}{\"STATS\":0"), std::string::npos) << s9_stats;
  EXPECT_FALSE(json::accept(s9_stats.substr(0, s9_stats.size() - 1)));
  EXPECT_NE(s9_stats.find("\"chain_acn6\":63"), std::string::npos);

  struct Refusal {
    std::string ip, command;
    int code;
  };
  // The S9 does not split a joined command and answers it with code 14, the same as an unknown
  // name. The S19 knows restart and addpool but denies them with 45.
  for (const auto& [ip, command, code] : std::vector<Refusal>{{s9, "summary+pools", 14},
                                                              {s19, "restart", 45},
                                                              {s19, "addpool", 45},
                                                              {s19, "no-such-command", 14}}) {
    json status = rpc(ip, command)["STATUS"][0];
    EXPECT_EQ(status["STATUS"], "E") << ip << " " << command;
    EXPECT_EQ(status["Code"], code) << ip << " " << command;
  }
}

TEST(FarmSimWeb, DigestChallengeThenCredentials) {
  FarmSim sim(farm(1, "127.0.22.1", "stock", {}, "s3cret"));
  const std::string ip = "127.0.22.1", uri = "/cgi-bin/get_system_info.cgi";

  WebReply challenge = web(ip, "GET", uri);
  EXPECT_EQ(challenge.status, 401);
  EXPECT_NE(challenge.headers.find("WWW-Authenticate: Digest realm=\"antMiner Configuration\""),
            std::string::npos)
      << challenge.headers;
  EXPECT_EQ(challenge_field(challenge.headers, "qop"), "auth");
  std::string nonce = challenge_field(challenge.headers, "nonce");
  ASSERT_FALSE(nonce.empty());

  // "root" is the password when none is set; this farm was started with another one, so it must
  // fail.
  EXPECT_EQ(web(ip, "GET", uri, digest_header(nonce, "GET", uri, "root")).status, 401);
  // Changing the last character keeps the nonce's length but makes it one the simulator did not
  // issue. The response is computed correctly over the forged value with the right password, so
  // the nonce itself is the reason for the refusal.
  std::string forged = nonce;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(web(ip, "GET", uri, digest_header(forged, "GET", uri, "s3cret")).status, 401);
  // The answer covers the URI: replaying it for another CGI is refused.
  EXPECT_EQ(
      web(ip, "GET", "/cgi-bin/get_miner_conf.cgi", digest_header(nonce, "GET", uri, "s3cret"))
          .status,
      401);

  // The same nonce still works after the refused attempts above, so a failed answer does not use
  // it up.
  WebReply ok = web(ip, "GET", uri, digest_header(nonce, "GET", uri, "s3cret"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json info = json::parse(ok.body);
  EXPECT_EQ(info["macaddr"], sim.miner(ip)["mac"]);
  EXPECT_EQ(info["ipaddress"], ip);
}

TEST(FarmSimWeb, SleepReadsBackAtOnceAndHashingStopsAfterTheDelay) {
  FarmSim sim(farm(1, "127.0.23.1", "stock", {"--sleep-delay-ms", "300"}));
  const std::string ip = "127.0.23.1", uri = "/cgi-bin/set_miner_conf.cgi";
  // The nonce is fetched with a POST by hand because digest_get() hashes the method GET, and an
  // answer made for one method does not fit another.
  WebReply challenge = web(ip, "POST", uri, "", "{\"miner-mode\":1}");
  std::string nonce = challenge_field(challenge.headers, "nonce");
  WebReply set =
      web(ip, "POST", uri, digest_header(nonce, "POST", uri, "root"), "{\"miner-mode\":1}");
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(json::parse(set.body)["code"], "M000");

  json conf = json::parse(digest_get(ip, "/cgi-bin/get_miner_conf.cgi", "root").body);
  // The mode is written as the number 1 under miner-mode and reads back as the string "1" under a
  // different key.
  EXPECT_EQ(conf["bitmain-work-mode"], "1");
  EXPECT_TRUE(sim.miner(ip)["sleeping"].get<bool>());
  // The sleeping flag is set at once, but hashing stops only after the 300 ms delay given above,
  // so the rate has to be polled.
  EXPECT_TRUE(eventually([&] { return rpc(ip, "summary")["SUMMARY"][0]["GHS 5s"] == "0.00"; }));
  EXPECT_EQ(sim.miner(ip)["hashrate"], 0.0);
}

TEST(FarmSimControl, SwitchedOffRefusesAndAMovedMinerKeepsItsMac) {
  FarmSim sim(farm(2, "127.0.24.1", "stock"));
  const std::string ip = "127.0.24.1", other = "127.0.24.2", moved = "127.0.24.77";
  std::string mac = sim.miner(ip)["mac"];

  sim.set(ip, {{"online", false}});
  EXPECT_TRUE(refused(ip, 4028));
  EXPECT_TRUE(refused(ip, 80));
  EXPECT_FALSE(refused(other, 4028));
  json back = sim.set(ip, {{"online", true}});
  EXPECT_TRUE(back["online"].get<bool>());
  // Switching on counts as a boot, so the uptime starts again from zero.
  EXPECT_LT(rpc(ip, "summary")["SUMMARY"][0]["Elapsed"].get<long>(), 10) << "a fresh boot";

  // The target address belongs to the other miner, so the move is refused with 409 and this miner
  // stays where it is for the real move below.
  EXPECT_EQ(sim.control(http::verb::post, "/miners/" + ip, json{{"ip", other}}.dump()).status,
            409u);
  json after = sim.set(ip, {{"ip", moved}});
  EXPECT_EQ(after["ip"], moved);
  EXPECT_EQ(after["mac"], mac);
  EXPECT_TRUE(refused(ip, 4028));
  EXPECT_EQ(json::parse(digest_get(moved, "/cgi-bin/get_system_info.cgi", "root").body)["macaddr"],
            mac);
  EXPECT_EQ(sim.miner(moved)["mac"], mac);

  // The control interface knows a miner by its current address, so the old one is gone after the
  // move.
  EXPECT_EQ(sim.control(http::verb::get, "/miners/" + ip).status, 404u);
  // In turn: broken JSON, a wrong type, an unknown fault, a latency range whose lower bound
  // exceeds the upper, an address outside loopback, and an unknown key. Each must be rejected with
  // 400.
  for (const char* bad : {"not json", "{\"online\":\"yes\"}", "{\"fault\":\"melted\"}",
                          "{\"latency_ms\":[5,1]}", "{\"ip\":\"10.0.0.1\"}", "{\"colour\":1}"})
    EXPECT_EQ(sim.control(http::verb::post, "/miners/" + moved, bad).status, 400u) << bad;
  EXPECT_EQ(sim.stop(), 0);
}

TEST(FarmSimControl, RebootRefusesForAWhileThenComesBackFresh) {
  FarmSim sim(farm(1, "127.0.25.1", "luxos", {"--reboot-ms", "1500"}));
  const std::string ip = "127.0.25.1";
  // The miner starts with more than 600 s of uptime, so the value below 5 read later can only come
  // from the reboot.
  EXPECT_GT(rpc(ip, "summary")["SUMMARY"][0]["Elapsed"].get<long>(), 600);
  std::string session = rpc(ip, "logon")["SESSION"][0]["SessionID"];
  EXPECT_EQ(rpc(ip, "rebootdevice", session)["STATUS"][0]["STATUS"], "S");

  // This and the state checks below must run inside the 1500 ms reboot window. A rebooting miner
  // is not online yet still powered.
  EXPECT_TRUE(refused(ip, 4028));
  json during = sim.miner(ip);
  EXPECT_EQ(during["reboots"], 1);
  EXPECT_TRUE(during["rebooting"].get<bool>());
  EXPECT_FALSE(during["online"].get<bool>());
  EXPECT_TRUE(during["powered"].get<bool>());

  ASSERT_TRUE(eventually([&] { return !refused(ip, 4028); }));
  EXPECT_LT(rpc(ip, "summary")["SUMMARY"][0]["Elapsed"].get<long>(), 5);
  json after = sim.miner(ip);
  EXPECT_EQ(after["reboots"], 1);
  EXPECT_TRUE(after["online"].get<bool>());
  EXPECT_FALSE(after["sleeping"].get<bool>());
  // The received log keeps the command together with its parameter, here the session ID.
  EXPECT_NE(after["received"].dump().find("rpc rebootdevice " + session), std::string::npos);
  // The session died with the reboot.
  EXPECT_EQ(rpc(ip, "curtail", session + ",sleep")["STATUS"][0]["Code"], 45);
}

TEST(FarmSimControl, FaultsShowOnTheWire) {
  FarmSim sim(farm(1, "127.0.26.1", "stock"));
  const std::string ip = "127.0.26.1";
  // The quiet limit is left to each case: replies that end in a close or a reset get 5 s, while
  // the hanging miner is given up after 700 ms.
  auto summary_raw = [&](std::chrono::milliseconds quiet) {
    return *exchange(ip, 4028, "{\"command\":\"summary\"}", quiet);
  };
  struct Case {
    const char* fault;
    std::function<void()> check;
  };
  std::vector<Case> cases{
      {"garbage",
       [&] {
         Raw raw = summary_raw(5s);
         EXPECT_TRUE(raw.closed);
         // The last byte is dropped before parsing, so a NUL ending cannot be what makes the text
         // invalid.
         EXPECT_FALSE(json::accept(raw.bytes.substr(0, raw.bytes.size() - 1)));
       }},
      {"truncated",
       [&] {
         Raw raw = summary_raw(5s);
         EXPECT_TRUE(raw.closed);
         EXPECT_EQ(raw.bytes.rfind("{\"STATUS\"", 0), 0u) << raw.bytes;
         // The reply starts like a normal one but stops early, so the NUL is missing too. That is
         // why the next check parses all the bytes.
         EXPECT_NE(raw.bytes.back(), '\0');
         EXPECT_FALSE(json::accept(raw.bytes));
       }},
      {"hang",
       [&] {
         Raw raw = summary_raw(700ms);
         EXPECT_FALSE(raw.closed);
         EXPECT_TRUE(raw.bytes.empty());
       }},
      {"huge",
       [&] {
         Raw raw = summary_raw(5s);
         EXPECT_TRUE(raw.closed);
         // 8u << 20 is 8388608 bytes. The reply is still valid JSON, so its size is the whole
         // fault.
         EXPECT_GT(raw.bytes.size(), 8u << 20);
         EXPECT_TRUE(json::accept(raw.bytes.substr(0, raw.bytes.size() - 1)));
       }},
      {"reset",
       [&] {
         Raw raw = summary_raw(5s);
         EXPECT_TRUE(raw.reset);
         EXPECT_TRUE(raw.bytes.empty());
       }},
      {"zero_hashrate", [&] { EXPECT_EQ(rpc(ip, "summary")["SUMMARY"][0]["GHS 5s"], "0.00"); }},
      {"missing_board",
       [&] {
         json data = rpc(ip, "stats")["STATS"][1];
         // The count still reads 3 although the third board's key is missing, so the two disagree
         // in the same reply.
         EXPECT_EQ(data["miner_count"], 3);
         EXPECT_FALSE(data.contains("chain_acn3"));
         EXPECT_TRUE(data.contains("chain_acn2"));
       }},
      {"missing_chips",
       [&] {
         json data = rpc(ip, "stats")["STATS"][1];
         // 126 is the S19's full chip count, as the framing test reads it. The missing chips also
         // show as x in the chip map.
         EXPECT_LT(data["chain_acn1"].get<int>(), 126);
         EXPECT_NE(data["chain_acs1"].get<std::string>().find('x'), std::string::npos);
       }},
      {"dead_fan",
       [&] {
         json sum = json::parse(digest_get(ip, "/cgi-bin/summary.cgi", "root").body);
         EXPECT_TRUE(sum["STATUS"].is_object());
         std::map<std::string, std::string> states;
         // Turns the list of type and status pairs into a map, so that the fan can be seen in
         // error while the hashrate entry stays good.
         for (const auto& item : sum["SUMMARY"][0]["status"]) states[item["type"]] = item["status"];
         EXPECT_EQ(states["fans"], "e");
         EXPECT_EQ(states["rate"], "s");
       }},
      {"no_pools", [&] { EXPECT_TRUE(rpc(ip, "pools")["POOLS"].empty()); }},
      {"no_mac",
       [&] {
         EXPECT_EQ(
             json::parse(digest_get(ip, "/cgi-bin/get_system_info.cgi", "root").body)["macaddr"],
             "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Setting a fault replaces the previous one, so a single miner goes through all the cases. The
    // echoed value confirms the fault is in force before its check runs.
    EXPECT_EQ(sim.set(ip, {{"fault", c.fault}})["fault"], c.fault);
    c.check();
  }
  // A null clears the fault, and the miner must then answer normally again.
  sim.set(ip, {{"fault", nullptr}});
  EXPECT_EQ(rpc(ip, "summary")["STATUS"][0]["STATUS"], "S");
}

// Whatsminer's privileged API and Avalon's reports as they come off the wire.
TEST(FarmSimRpc, WhatsminerTokensAndAvalonReports) {
  FarmSim sim(farm(2, "127.0.59.1", "whatsminer,avalon"));
  const std::string whatsminer = "127.0.59.1", avalon = "127.0.59.2";
  // Whatsminer requests use the key "cmd" instead of "command", so rpc() does not fit. The reply
  // framing is the same, one NUL at the end.
  auto btminer = [&](const json& request) {
    auto raw = exchange(whatsminer, 4028, request.dump());
    EXPECT_TRUE(raw && !raw->bytes.empty() && raw->bytes.back() == '\0');
    return json::parse(raw->bytes.substr(0, raw->bytes.size() - 1));
  };

  // get_token: the flat STATUS form, code 134, three texts.
  json token = btminer({{"cmd", "get_token"}});
  EXPECT_EQ(token["STATUS"], "S");
  EXPECT_EQ(token["Code"], 134);
  for (const char* part : {"time", "salt", "newsalt"}) EXPECT_TRUE(token["Msg"][part].is_string());
  EXPECT_EQ(token["Msg"]["salt"].get<std::string>().size(), 8u);
  // The salt is the admin password's: the same for every token.
  EXPECT_EQ(btminer({{"cmd", "get_token"}})["Msg"]["salt"], token["Msg"]["salt"]);

  // Envelopes the unit cannot open, and writes while write access is off.
  json not_base64 = btminer({{"enc", 1}, {"data", "not base64!"}});
  EXPECT_EQ(not_base64["Code"], 137);
  // Well-formed base64, so it passes the decoding that stopped the previous request with 137 and
  // fails at the next stage with 23.
  json noise = btminer({{"enc", 1}, {"data", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  EXPECT_EQ(noise["STATUS"], "E");
  EXPECT_EQ(noise["Code"], 23);
  sim.set(whatsminer, {{"write_api", false}});
  // The same envelope that gave 23 now gives 45: with write access off, the unit refuses before it
  // reports on the contents.
  json off = btminer({{"enc", 1}, {"data", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  EXPECT_EQ(off["Code"], 45);
  EXPECT_EQ(off["Msg"], "permission denied");
  EXPECT_FALSE(sim.miner(whatsminer)["write_api"].get<bool>());

  // Avalon: PROD in version, the MM ID text in estats, joins, ascset.
  json version = rpc(avalon, "version")["VERSION"][0];
  EXPECT_EQ(version["PROD"], "AvalonMiner 1246");
  EXPECT_TRUE(version.contains("CGMiner"));
  json joined = rpc(avalon, "summary+estats");
  // Avalon packs its figures into one text of NAME[value] items, so they are checked by searching
  // for substrings. Most are matched by name alone; SoftOFF, Led and TA are matched with their
  // values.
  std::string mm = joined["estats"][0]["STATS"][0]["MM ID0"];
  for (const char* word : {"MGHS[", "MTmax[", "MTavg[", "PVT_T0[", "Fan1[", "PS[", "ECHU[", "ECMM[",
                           "SoftOFF[0]", "Led[0]", "TA[360]"})
    EXPECT_NE(mm.find(word), std::string::npos) << word << " in " << mm;
  // A successful ascset answers with status I, not the S seen elsewhere.
  EXPECT_EQ(rpc(avalon, "ascset", "0,led,1-1")["STATUS"][0]["STATUS"], "I");
  EXPECT_TRUE(sim.miner(avalon)["led"].get<bool>());
  // "now" does not have the 1:timestamp form used below, so the command fails and the miner must
  // stay awake.
  json bad = rpc(avalon, "ascset", "0,softoff,now")["STATUS"][0];
  EXPECT_EQ(bad["STATUS"], "E");
  EXPECT_FALSE(sim.miner(avalon)["sleeping"].get<bool>());
  EXPECT_EQ(rpc(avalon, "ascset", "0,softoff,1:1700000000")["STATUS"][0]["STATUS"], "I");
  EXPECT_TRUE(sim.miner(avalon)["sleeping"].get<bool>());
  // The sleep also shows on the wire: SoftOFF has gone from 0 to 1.
  EXPECT_NE(rpc_raw(avalon, "estats").find("SoftOFF[1]"), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
