/*
 * Plays a single ASIC miner in memory: it takes an RPC request's raw bytes or a parsed web request
 * and returns the reply that make would give, together with what the connection should do (answer,
 * hang, reset or stay silent) and whether a reboot follows. handle_rpc() and handle_web() are the
 * two entries; both record the request, settle hang and reset faults, dispatch by make, and pass
 * the body through apply_body_fault(). Reports are computed on demand by snapshot() from boot
 * time, sleep ramp, fault and fresh jitter. Commands change shared fields such as the ramp, the
 * LED, tokens and session. Nothing here locks, so calls on one miner must not overlap.
 */
#include "miner.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

namespace velkor::farmsim {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// Chips are counted per board, while hashrate and power are for the whole unit: an S19j Pro board
// is rated 104000 / 3, about 34666.67 GH/s. The slot numbers become key suffixes, so an S9 reports
// chain_acn6 to chain_acn8. Code below compares model_ with the addresses of these objects, so a
// copied model would lose its special replies.
const Model kS19jPro{"Antminer S19j Pro", {1, 2, 3}, 126, 104000.0, 4, true, true, 3068.0, 6000};
const Model kS9{"Antminer S9", {6, 7, 8}, 63, 13500.0, 2, false, false, 1323.0, 4800};
const Model kM30sPlus{"M30S+", {0, 1, 2}, 156, 100000.0, 2, false, true, 3400.0, 5100};
const Model kAvalon1246{"AvalonMiner 1246", {0, 1, 2}, 120, 90000.0, 4, false, true, 3420.0, 5200};

namespace {

// Size of the ring of remembered requests that record() fills and received() reads.
constexpr std::size_t kReceived = 50;
// A LuxOS session unused for this long counts as ended, which frees the unit for another logon.
constexpr auto kSessionIdle = std::chrono::seconds(60);
// Taken from board 0 under the missing-chips fault: an S19j Pro board then shows 126 - 9 = 117
// chips.
constexpr int kDeadChips = 9;
constexpr int kMissingBoard = 2;  // board index that goes absent
// Counted from 0, so stats shows this fan as "fan2".
constexpr int kDeadFan = 1;

const char* const kStockDescription = "bmminer 1.0.0";
const char* const kBraiinsDescription = "BOSer boser-buildroot 0.1.0-26ba61b9 (2024-01-01) 23.12";
const char* const kLuxDescription = "LUXminer 2024.1.1.184523-6a2ff38";
const char* const kWhatsDescription = "whatsminer v1.3";
const char* const kCompileTime = "Tue Mar 19 11:20:08 CST 2024";
// The single quotes are part of the value as summary and status send it; get_version gives the
// same version without them.
const char* const kWhatsFirmware = "'20220419.22.REL'";
const char* const kAvalonDescription = "cgminer 4.11.1";
const char* const kAvalonVersion = "21042601_4ec6bb0_61407fa";
constexpr std::size_t kMaxTokens = 32;  // per unit, as btminer keeps them
constexpr int kAvalonHotBoard = 1;      // the board that overheats
// Enters both the challenge and the hash in digest_ok(), so the two must use the same text.
const char* const kDigestRealm = "antMiner Configuration";

// A fixed mixing function: the same input gives the same output. The constructor derives a unit's
// identity from it, so a given seed and index produce the same MAC and serials on each run.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One generator per thread, so callers need no lock. It is seeded from the system, so jitter,
// salts and tokens differ from run to run, unlike the identities made with splitmix().
std::mt19937_64& rng() {
  thread_local std::mt19937_64 engine(std::random_device{}() ^
                                      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return engine;
}

double uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng());
}

// Rounds but stays a number, so 12.50 is sent as 12.5. fixed2() is for the fields sent as text,
// which keep both decimals.
double r2(double x) {
  return std::round(x * 100.0) / 100.0;
}

std::string fixed2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string md5_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
  return hex(out, len);
}

// The argument counts bytes, so the text is twice as long: 16 gives 32 hex digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  for (auto& c : raw) c = static_cast<char>(rng()());
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Nonces carry their issue time and a keyed hash, so a reply on a later
// connection can be checked without remembering every nonce issued.
const std::string& nonce_secret() {
  // Made once per process on first use. Nonces from an earlier run fail the hash check and simply
  // draw a new challenge.
  static const std::string secret = random_hex(16);
  return secret;
}

// The result is 48 characters: 16 zero-padded hex digits of time, then 32 of MD5. The fixed width
// lets nonce_valid() split it by position, and the address in the hash keeps one unit's nonce from
// working on another.
std::string make_nonce(const std::string& ip) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%016llx",
                static_cast<unsigned long long>(std::time(nullptr)));
  return std::string(stamp) + md5_hex(nonce_secret() + ":" + ip + ":" + stamp);
}

// The length is checked first, since both substr() calls rely on it. The time is parsed after the
// hash matches, so it is known to be hex that make_nonce() wrote. A nonce is good for 599 seconds;
// at 600 it is refused.
bool nonce_valid(const std::string& nonce, const std::string& ip) {
  if (nonce.size() != 48) return false;
  std::string stamp = nonce.substr(0, 16);
  if (md5_hex(nonce_secret() + ":" + ip + ":" + stamp) != nonce.substr(16)) return false;
  long long issued = std::strtoll(stamp.c_str(), nullptr, 16);
  return std::time(nullptr) - issued < 600;
}

long long now_unix() {
  return static_cast<long long>(std::time(nullptr));
}

// md5-crypt through the C library's crypt (independent of the agent's own).
std::string crypt_hash(const std::string& password, const std::string& salt) {
  // crypt_r() needs its work area zeroed before the first use, which the empty braces do.
  struct crypt_data data {};
  const char* out = crypt_r(password.c_str(), ("$1$" + salt).c_str(), &data);
  // A failure shows as null or as a text that does not start with a dollar sign; both become an
  // empty string.
  if (!out || out[0] != '$') return {};
  std::string full = out;
  // Keeps the hash alone, the part after the last dollar sign in "$1$salt$hash".
  return full.substr(full.rfind('$') + 1);
}

std::string b64_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 16 bytes need 24 + 1; the call returns 24, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> b64_decode(const std::string& text) {
  // Refusing empty text and lengths that are no multiple of four also makes the look at the last
  // two characters below valid.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" give 18, of which
  // 16 are data.
  std::size_t pad = (text.back() == '=') + (text[text.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// AES-256-ECB keyed with sha256 of the text key, no padding (callers pad
// with NULs to whole blocks).
std::string aes_ecb(const std::string& key, const std::string& input, bool encrypt) {
  // SHA-256 yields exactly the 32 bytes that an AES-256 key needs, whatever the length of the text
  // key.
  unsigned char k[32];
  unsigned int klen = 0;
  EVP_Digest(key.data(), key.size(), k, &klen, EVP_sha256(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0);
  // With padding off, input that is not a multiple of 16 bytes would lose its last part.
  // whatsminer_encrypted() checks the length before decrypting and pads its answer before
  // encrypting.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One spare block leaves room for what the cipher calls may write; the resize at the end cuts to
  // the real length.
  std::string out(input.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(input.data()),
                   static_cast<int>(input.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string random_salt() {
  // Eight characters is the most md5-crypt uses of a salt. The alphabet has no dollar sign, so
  // crypt_hash() can split its result at the last one.
  static const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(chars[rng()() % 62]);
  return out;
}

// Builds STATUS in the list form, an array with one object. The flat form of btminer, where STATUS
// is a bare letter, is put together in the Whatsminer methods.
ojson status(const char* letter, int code, const std::string& msg, const std::string& description) {
  return ojson::array({ojson{{"STATUS", letter},
                             {"When", now_unix()},
                             {"Code", code},
                             {"Msg", msg},
                             {"Description", description}}});
}

// cgminer clients take the NUL byte as the end of a reply.
std::string with_nul(std::string text) {
  text.push_back('\0');
  return text;
}

// The cast to unsigned char matters: tolower() is undefined for the negative values that bytes
// above 127 may have as char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Keeps empty parts, so "a,,b" gives three and an empty text gives one empty part. The result thus
// has at least one element.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Decides how a command that nothing else answered is refused: code 45 (denied) for a name in this
// list, 14 (invalid) for others. Firmware that does implement pause or resume has answered before
// this is asked.
bool is_privileged(const std::string& command) {
  static const char* const kPrivileged[] = {
      "addpool",    "switchpool", "enablepool",  "disablepool", "removepool",    "poolpriority",
      "poolquota",  "save",       "quit",        "restart",     "debug",         "setconfig",
      "hotplug",    "ascenable",  "ascdisable",  "ascidentify", "ascset",        "pgaenable",
      "pgadisable", "pgaset",     "pgaidentify", "zero",        "failover-only", "lcd",
      "pause",      "resume"};
  return std::find(std::begin(kPrivileged), std::end(kPrivileged), command) !=
         std::end(kPrivileged);
}

std::string chip_map(int chips, int dead) {
  // Groups of eight as the firmware prints them; dead chips spread out.
  std::string map;
  for (int i = 0; i < chips; ++i) {
    if (i % 8 == 0) map.push_back(' ');
    // A chip is dead where i * dead / chips steps to the next whole number, which spreads exactly
    // `dead` marks evenly. With 126 chips and 9 dead that is each 14th: 13, 27, up to 125.
    bool is_dead = dead > 0 && (i * dead) / chips != ((i + 1) * dead) / chips;
    map.push_back(is_dead ? 'x' : 'o');
  }
  return map;
}

std::string dashes(const std::array<int, 4>& v) {
  return std::to_string(v[0]) + "-" + std::to_string(v[1]) + "-" + std::to_string(v[2]) + "-" +
         std::to_string(v[3]);
}

ojson json_array(const std::array<int, 4>& v) {
  return ojson::array({v[0], v[1], v[2], v[3]});
}

ojson min_max(const std::array<int, 4>& v) {
  return ojson{{"min", *std::min_element(v.begin(), v.end())},
               {"max", *std::max_element(v.begin(), v.end())}};
}

// Valid for 0 to 2 only; the callers loop over exactly three pools.
std::string pool_url(int i) {
  static const char* const kUrls[] = {"stratum+tcp://stratum.pool-a.test:3333",
                                      "stratum+tcp://stratum.pool-b.test:3333",
                                      "stratum+tcp://stratum.pool-c.test:443"};
  return kUrls[i];
}

// The last three bytes hold the index, so units of one farm differ as long as it stays below 2^24:
// index 258 ends in 00:01:02. The two bytes before them come from the hash, and the first is
// chosen by make.
std::string mac_text(std::uint8_t first, std::uint64_t hash, int index) {
  std::uint8_t bytes[6] = {first,
                           static_cast<std::uint8_t>(hash >> 8),
                           static_cast<std::uint8_t>(hash >> 16),
                           static_cast<std::uint8_t>(index >> 16),
                           static_cast<std::uint8_t>(index >> 8),
                           static_cast<std::uint8_t>(index)};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return buf;
}

std::string serial_text(const char* prefix, std::uint64_t hash) {
  static const char* const kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
  std::string s = prefix;
  for (int i = 0; i < 14; ++i) {
    s.push_back(kAlphabet[hash % 34]);
    hash = hash / 34 + splitmix(hash);
  }
  return s;
}

// Header lookup where the map holds lower-case names.
std::string header_of(const WebRequestView& request, const std::string& name) {
  // The name must be given in lower case. A header that is absent looks the same as an empty one.
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

// key="value" or key=value pairs of a Digest Authorization header.
std::map<std::string, std::string> digest_fields(const std::string& value) {
  // Keys are lowered and values kept as written. A repeated key keeps its last value, and a rest
  // without an equals sign is ignored.
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    // Within quotes a comma belongs to the value and a backslash takes the next character
    // literally. The step after the loop passes the closing quote.
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i++]);
      }
      ++i;
    } else {
      auto end = value.find(',', i);
      // An unquoted value runs to the next comma or to the end of the header.
      val = trim(value.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? value.size() : end;
    }
    fields[key] = val;
  }
  return fields;
}

WebOutcome json_reply(int status, const ojson& body) {
  WebOutcome out;
  out.status = status;
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = body.dump();
  return out;
}

std::string path_of(const std::string& target) {
  // Without a question mark find() gives npos, and substr() returns the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace

// The names are matched exactly, in lower case, and are the same ones make_name() returns.
std::optional<Make> make_from_name(const std::string& name) {
  if (name == "stock") return Make::kStock;
  if (name == "vnish") return Make::kVnish;
  if (name == "braiins") return Make::kBraiins;
  if (name == "luxos") return Make::kLuxos;
  if (name == "whatsminer") return Make::kWhatsminer;
  if (name == "avalon") return Make::kAvalon;
  return std::nullopt;
}

const char* make_name(Make make) {
  switch (make) {
    case Make::kStock:
      return "stock";
    case Make::kVnish:
      return "vnish";
    case Make::kBraiins:
      return "braiins";
    case Make::kLuxos:
      return "luxos";
    case Make::kWhatsminer:
      return "whatsminer";
    case Make::kAvalon:
      return "avalon";
  }
  return "?";
}

namespace {
// The single table for both directions, so a name given out by fault_name() reads back as the same
// fault. A fault without a row here would be shown as "?".
const std::pair<Fault, const char*> kFaultNames[] = {{Fault::kNone, "none"},
                                                     {Fault::kZeroHashrate, "zero_hashrate"},
                                                     {Fault::kMissingBoard, "missing_board"},
                                                     {Fault::kMissingChips, "missing_chips"},
                                                     {Fault::kDeadFan, "dead_fan"},
                                                     {Fault::kNoPools, "no_pools"},
                                                     {Fault::kNoMac, "no_mac"},
                                                     {Fault::kGarbage, "garbage"},
                                                     {Fault::kTruncated, "truncated"},
                                                     {Fault::kHang, "hang"},
                                                     {Fault::kHuge, "huge"},
                                                     {Fault::kReset, "reset"}};
}  // namespace

std::optional<Fault> fault_from_name(const std::string& name) {
  for (const auto& [fault, text] : kFaultNames)
    if (name == text) return fault;
  return std::nullopt;
}

const char* fault_name(Fault fault) {
  for (const auto& [f, text] : kFaultNames)
    if (f == fault) return text;
  return "?";
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4)
    return std::nullopt;
  if (a > 255 || b > 255 || c > 255 || d > 255) return std::nullopt;
  if (text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string ipv4_text(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// ---------------------------------------------------------------------------

struct Miner::Snapshot {
  double level = 1;      // share of full hashing, 0..1
  double ideal_ghs = 0;  // nominal of the boards present
  double total_ghs = 0;  // current, jittered
  // The arrays go by board, 0 to 2. An absent board keeps zeros for its rate and temperatures, but
  // chain_ideal, acn and dead are filled for it too, so readers have to check `present` first.
  std::array<bool, 3> present{true, true, true};
  std::array<double, 3> chain_ghs{};
  std::array<double, 3> chain_ideal{};
  std::array<int, 3> acn{};
  std::array<int, 3> dead{};
  // Four sensors per board in rising order, so element 0 is the coolest and element 3 the hottest.
  // Replies that want a single value, a minimum or a maximum rely on this.
  std::array<std::array<int, 4>, 3> pcb{}, chip{};
  std::vector<int> fans;
  long elapsed = 0;
  double power = 0;
  long accepted = 0, rejected = 0, hw = 0;
};

// Fixes the unit's identity. MAC, serials, uptime and share offset all come from the seed and the
// index, so the same settings rebuild the same unit; the md5-crypt salt alone is random.
Miner::Miner(const FarmSettings& settings, int index, Make make, const Model& model,
             std::uint32_t ip)
    : settings_(settings), index_(index), make_(make), model_(&model), ip_(ip) {
  // The value differs per seed and index; the variations below (h ^ 1, h + 7 + b, h ^ 3, h ^ 5)
  // keep the derived values from repeating each other.
  std::uint64_t h = splitmix(settings.seed * 0x100000001b3ULL + static_cast<std::uint64_t>(index));
  mac_ = mac_text(make == Make::kWhatsminer ? 0xC8 : make == Make::kAvalon ? 0xB4 : 0x02, h, index);
  serial_ = serial_text(make == Make::kWhatsminer ? "HTM3X" : "JYZZF", splitmix(h ^ 1));
  for (int b = 0; b < 3; ++b) board_serials_[b] = serial_text("BC5", splitmix(h + 7 + b));
  // Indexed by the numeric value of Make, so the order must follow the enum, like the tables in
  // describe(). The host number starts at 1.
  static const char* const kHostBase[] = {"antminer",    "vnish-miner", "braiins-miner",
                                          "luxos-miner", "whatsminer",  "avalon"};
  hostname_ = std::string(kHostBase[static_cast<int>(make)]) + "-" + std::to_string(index + 1);
  // A farm that has been running a while: uptimes of hours to days.
  boot_ = Clock::now() - std::chrono::seconds(3600 + splitmix(h ^ 3) % (9 * 86400));
  shares_seed_ = splitmix(h ^ 5);
  // The boot time lies between one hour and a little over nine days back, so the ramp's start is
  // in the past and no change of level is waiting to begin.
  ramp_start_ = boot_;
  // Sized once to the full ring, because record() writes by index and never grows it.
  received_.resize(kReceived);
  token_ttl_ = settings.token_ttl;
  crypt_salt_ = random_salt();
}

std::string Miner::ip_text() const {
  return ipv4_text(ip_);
}

// The farm's password is the web password of stock Antminer and VNish units
// (what operators set per subnet); Braiins keeps its factory login.
std::string Miner::password() const {
  // A farm password applies to stock and VNish units alone. With "x" set, those two take "x" and
  // Braiins still takes "root".
  bool web_password = make_ == Make::kStock || make_ == Make::kVnish;
  if (settings_.password && web_password) return *settings_.password;
  return make_ == Make::kVnish ? "admin" : "root";
}

long Miner::elapsed_s() const {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - boot_).count());
}

// Share of full hashing at a given moment. The old level holds until ramp_start_, then moves in a
// straight line over sleep_delay. With a delay of 10 s, a unit sent to sleep at 0 s is at 1 until
// 10 s, at 0.5 at 15 s and at 0 from 20 s on.
double Miner::level_at(Clock::time_point now) const {
  if (now < ramp_start_) return level_from_;
  auto ramp = settings_.sleep_delay;
  // A delay of zero jumps straight to the target and keeps the division below from dividing by
  // zero.
  if (ramp.count() <= 0 || now >= ramp_start_ + ramp) return level_to_;
  double done = std::chrono::duration<double>(now - ramp_start_) / ramp;
  return level_from_ + (level_to_ - level_from_) * done;
}

void Miner::command_sleep(bool sleep) {
  auto now = Clock::now();
  // Has to run before the lines below overwrite the ramp it reads. A command in mid-ramp thus goes
  // on from the level reached instead of jumping.
  level_from_ = level_at(now);
  level_to_ = sleep ? 0.0 : 1.0;
  ramp_start_ = now + settings_.sleep_delay;
  // The mode flips at once while the level follows later. Reports that show the setting read this
  // flag; those that show the effect use sleep_in_effect().
  sleep_mode_ = sleep;
}

// True once the delay has passed, when the rate starts to fall. Waking turns it false immediately.
bool Miner::sleep_in_effect() const {
  return sleep_mode_ && Clock::now() >= ramp_start_;
}

// The first half of a reboot, to be followed by finish_reboot(). In between, describe() shows the
// unit as offline with no hashrate; the state itself is reset in the second half.
void Miner::begin_reboot() {
  rebooting_ = true;
  ++reboots_;
}

void Miner::finish_reboot() {
  rebooting_ = false;
  power_on();
}

// The state after a cold start: awake, LED off, uptime from zero. The fault, the counts of reboots
// and logins and the recorded requests are left alone, so tests can still read them.
void Miner::power_on() {
  boot_ = Clock::now();
  sleep_mode_ = false;
  // Equal levels mean full hashing at once, with no ramp after the boot.
  level_from_ = level_to_ = 1.0;
  ramp_start_ = boot_;
  // Web logins, Whatsminer tokens and the LuxOS session end here, so clients have to log on again
  // after a reboot.
  tokens_.clear();
  issued_.clear();
  session_.clear();
  led_ = false;
}

std::chrono::milliseconds Miner::pick_latency() {
  auto [lo, hi] = latency_;
  // A range whose top is not above its bottom means a fixed delay, the lower value.
  double ms = hi > lo ? uniform(lo, hi) : lo;
  // A share of the replies gets the outlier time on top of the normal delay. At zero percent no
  // random number is drawn.
  if (settings_.outlier_percent > 0 && uniform(0, 100) < settings_.outlier_percent)
    ms += static_cast<double>(settings_.outlier_time.count());
  return std::chrono::milliseconds(static_cast<long>(ms));
}

void Miner::record(std::string what) {
  if (what.size() > 120) what.resize(120);
  // received_next_ counts all records ever made and its remainder picks the slot, so the 53rd
  // record replaces slot 2.
  received_[received_next_ % kReceived] = std::move(what);
  ++received_next_;
}

std::vector<std::string> Miner::received() const {
  std::vector<std::string> out;
  // The last 50 at most, oldest first: after 53 records the loop runs over numbers 3 to 52.
  std::size_t n = std::min(received_next_, kReceived);
  for (std::size_t i = received_next_ - n; i < received_next_; ++i)
    out.push_back(received_[i % kReceived]);
  return out;
}

// Works out the unit's state at this moment. The jitter is drawn anew on each call, so a reply
// should take one snapshot and use it throughout, or its totals would not match its boards.
Miner::Snapshot Miner::snapshot() {
  Snapshot s;
  const Model& m = *model_;
  s.level = level_at(Clock::now());
  s.elapsed = elapsed_s();
  double per_board = m.nominal_ghs / 3.0;
  for (int b = 0; b < 3; ++b) {
    s.present[b] = !(fault_ == Fault::kMissingBoard && b == kMissingBoard);
    s.dead[b] = (fault_ == Fault::kMissingChips && b == 0) ? kDeadChips : 0;
    s.acn[b] = m.chips - s.dead[b];
    s.chain_ideal[b] = per_board;
    // The ideal rate is already set, but an absent board adds nothing to the totals and keeps zero
    // temperatures.
    if (!s.present[b]) continue;
    // The rate drops with the chips lost: 117 of 126 gives about 0.929. Zero hashrate leaves the
    // chips and temperatures as they are.
    double health = fault_ == Fault::kZeroHashrate ? 0.0 : double(s.acn[b]) / m.chips;
    s.chain_ghs[b] = per_board * health * s.level * (1.0 + uniform(-0.01, 0.01));
    s.total_ghs += s.chain_ghs[b];
    s.ideal_ghs += per_board;
    // Up to 20 degrees come from hashing. At full level board 0 has 58 on the PCB and 72 on the
    // chips, asleep 38 and 52; each further board is one degree warmer.
    int warm = static_cast<int>(std::lround(20 * s.level));
    int pcb = 38 + warm + b;
    int chip = 52 + warm + b;
    s.pcb[b] = {pcb - 2, pcb - 2, pcb, pcb};
    s.chip[b] = {chip - 3, chip - 3, chip, chip};
  }
  for (int f = 0; f < m.fans; ++f) {
    int rpm = m.fan_rpm + 60 * f + static_cast<int>(uniform(-60, 60));
    // Close to idle the fans turn at a third of their speed without jitter. A dead fan still reads
    // 0, as the next line decides last.
    if (s.level < 0.05) rpm = m.fan_rpm / 3;
    s.fans.push_back(fault_ == Fault::kDeadFan && f == kDeadFan ? 0 : rpm);
  }
  // A tenth of the power is drawn even asleep, and the whole scales with the boards present. An
  // S19j Pro takes 3068 W at full level, 306.8 W asleep, and about 2045 W with one of three boards
  // gone.
  s.power = m.power_w * (0.1 + 0.9 * s.level) * (s.ideal_ghs / m.nominal_ghs);
  // Scaled from 0.37 shares a second at 104000 GH/s; an S9 gets about 0.048. The counters follow
  // from uptime, so they start over after a reboot, apart from a fixed 0 to 6 added to the
  // rejected ones.
  double shares_per_s = 0.37 * m.nominal_ghs / 104000.0;
  s.accepted = static_cast<long>(s.elapsed * shares_per_s);
  s.rejected = s.accepted / 500 + static_cast<long>(shares_seed_ % 7);
  s.hw = s.elapsed / 90;
  return s;
}

double Miner::hashrate_hs() {
  return snapshot().total_ghs * 1e9;
}

// The control view of the unit, showing its inner state whatever its firmware would reveal or its
// fault would distort.
json Miner::describe() {
  static const char* const kFirmware[] = {"Stock", "VNish", "Braiins OS",
                                          "LuxOS", "Stock", "Stock"};
  static const char* const kMake[] = {"Antminer", "Antminer",   "Antminer",
                                      "Antminer", "Whatsminer", "Avalon"};
  auto now = Clock::now();
  // Not hashing means asleep with the delay over, or woken from level 0 and still inside the
  // delay. A unit told to sleep counts as hashing until its ramp begins.
  bool hashing = !(sleep_mode_ && now >= ramp_start_) &&
                 !(!sleep_mode_ && now < ramp_start_ && level_from_ == 0.0);
  // "powered" is the switch alone; "online" also needs the unit not to be rebooting. The hashrate
  // is 0 unless it is online.
  return json{{"ip", ip_text()},
              {"mac", mac_},
              {"make", kMake[static_cast<int>(make_)]},
              {"firmware", kFirmware[static_cast<int>(make_)]},
              {"model", model_->name},
              {"online", online_ && !rebooting_},
              {"powered", online_},
              {"rebooting", rebooting_},
              {"sleeping", sleep_mode_},
              {"hashing", hashing},
              {"led", led_},
              {"reboots", reboots_},
              {"hashrate", (online_ && !rebooting_) ? std::round(hashrate_hs()) : 0.0},
              {"fault", fault_name(fault_)},
              {"requests", received_next_},
              {"logins", logins_},
              {"latency_ms", json::array({latency_.first, latency_.second})},
              {"hostname", hostname_},
              {"serial", serial_},
              {"index", index_},
              {"write_api", write_api_},
              {"token_ttl_ms", token_ttl_.count()},
              {"overheat", overheat_}};
}

// Damages a finished reply according to the fault. Faults that show in the figures instead, such
// as a missing board, pass through unchanged.
std::string Miner::apply_body_fault(std::string body) {
  if (fault_ == Fault::kGarbage) {
    std::string junk;
    // Between 16 and 215 bytes.
    std::size_t n = 16 + rng()() % 200;
    for (std::size_t i = 0; i < n; ++i) {
      // Anything but text that could start a JSON value.
      char c = static_cast<char>(rng()() % 256);
      if (i == 0 &&
          (c == '{' || c == '[' || c == '"' || std::isdigit(static_cast<unsigned char>(c)) ||
           std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == 't' || c == 'f' ||
           c == 'n'))
        c = '\x9c';
      // A NUL would end the reply early for an RPC client, so it is replaced.
      junk.push_back(c == '\0' ? '#' : c);
    }
    return junk;
  }
  // Half of a JSON object never closes its braces, so no parser can take it as complete.
  if (fault_ == Fault::kTruncated) return body.substr(0, body.size() / 2);
  if (fault_ == Fault::kHuge) {
    // Well-formed, but far beyond what any real reply needs.
    constexpr std::size_t kPad = 8u << 20;
    std::string huge;
    huge.reserve(body.size() + kPad + 32);
    huge.append(R"({"STATUS":[{"STATUS":"S","Msg":")").append(kPad, 'x').append(R"("}],"id":1})");
    return huge;
  }
  return body;
}

// ---------------------------------------------------------------------------
// cgminer RPC

RpcOutcome Miner::handle_rpc(const std::string& raw) {
  // The request ends at the first NUL, if there is one; surrounding blanks and line ends go too.
  std::string text = trim(std::string(raw.c_str(), std::min(raw.size(), std::strlen(raw.c_str()))));
  std::string command, parameter;
  bool valid = false, has_cmd = false;
  // This parse reports failure as a discarded value instead of throwing. A plain word such as
  // summary fails here and is picked up by the "command|parameter" form below.
  json request = json::parse(text, nullptr, false);
  if (!request.is_discarded() && request.is_object()) {
    // A member that is not a string is used as its JSON text, so "parameter":0 arrives as "0".
    auto pick = [&](const char* key) -> std::string {
      if (!request.contains(key)) return {};
      const auto& v = request[key];
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    // The "cmd" member is btminer's way of asking and wins if both are present. It is noted in
    // has_cmd, because Whatsminer units require it and the others refuse it.
    if (request.contains("cmd")) {
      has_cmd = true;
      command = pick("cmd");
      valid = true;
    } else if (request.contains("command")) {
      command = pick("command");
      valid = true;
    }
    parameter = pick("parameter");
  } else if (!text.empty() && text.front() != '{') {
    // The plain "command|parameter" form.
    auto bar = text.find('|');
    command = text.substr(0, bar);
    if (bar != std::string::npos) parameter = text.substr(bar + 1);
    valid = true;
  }
  // Recorded before the faults are looked at, so a test can see even a request that gets no
  // answer.
  record(valid ? "rpc " + command + (parameter.empty() ? "" : " " + parameter)
               : "rpc <invalid> " + text.substr(0, 40));

  RpcOutcome out;
  if (fault_ == Fault::kHang || fault_ == Fault::kReset) {
    out.reply = fault_ == Fault::kHang ? Reply::kHang : Reply::kReset;
    return out;
  }
  std::string reply;
  if (make_ == Make::kWhatsminer) {
    // An encrypted command has "enc" in place of "cmd", so it must be tested before the missing
    // "cmd" is taken as a reason for silence.
    if (request.is_object() && request.contains("enc")) {
      record("rpc <encrypted>");
      reply = whatsminer_encrypted(request, out.after);
    } else if (!has_cmd) {
      // btminer drops what is not written in its own form.
      out.reply = Reply::kSilent;
      return out;
    } else {
      reply = whatsminer_reply(command);
    }
  } else if (!valid || has_cmd) {
    // Covers text that is neither form and also btminer's "cmd", which these makes do not read.
    reply = ojson{{"STATUS", status("E", 23, "Invalid JSON", "")}, {"id", 1}}.dump();
  } else {
    reply = rpc_reply_text(command, parameter, out.after);
  }
  out.bytes = apply_body_fault(std::move(reply));
  // A truncated reply goes out without its NUL, so the client sees neither a whole body nor an end
  // mark.
  if (fault_ != Fault::kTruncated) out.bytes = with_nul(std::move(out.bytes));
  // A reply spoilt by a fault takes its reboot with it. Other effects of the command, such as a
  // sleep or the LED, have already happened by now.
  if (fault_ == Fault::kGarbage || fault_ == Fault::kTruncated || fault_ == Fault::kHuge)
    out.after = After::kNothing;
  return out;
}

std::string Miner::rpc_reply_text(const std::string& command, const std::string& parameter,
                                  After& after) {
  const char* description = make_ == Make::kBraiins  ? kBraiinsDescription
                            : make_ == Make::kLuxos  ? kLuxDescription
                            : make_ == Make::kAvalon ? kAvalonDescription
                                                     : kStockDescription;
  // Joined commands: "version+summary" gives {"version":[...],"summary":[...],"id":1}, each part
  // holding the complete reply of its own command. Models that cannot join refuse the whole.
  if (command.find('+') != std::string::npos) {
    if (!model_->joins)
      return ojson{{"STATUS", status("E", 14, "Invalid command", description)}, {"id", 1}}.dump();
    // Put together as text, since the parts already are finished JSON.
    std::string joined = "{";
    for (const auto& part : split(command, '+')) {
      bool known = false;
      // A joined command can never lead to a reboot; whatever a part asks for is dropped here.
      After ignored = After::kNothing;
      std::string section;
      // Only parameterless reports join; anything else answers as invalid.
      static const char* const kReports[] = {
          "version",    "summary", "pools", "stats", "estats",      "devs", "edevs",
          "devdetails", "config",  "temps", "fans",  "tunerstatus", "coin"};
      // Checked before the part is run, so "summary+pause" refuses pause instead of carrying it
      // out.
      bool report = std::find(std::begin(kReports), std::end(kReports), part) != std::end(kReports);
      if (report) section = rpc_section(part, "", known, ignored);
      if (!report || !known)
        section =
            ojson{{"STATUS", status("E", 14, "Invalid command", description)}, {"id", 1}}.dump();
      if (joined.size() > 1) joined += ",";
      // dump() quotes and escapes the name, which comes straight from the request.
      joined += ojson(part).dump() + ":[" + section + "]";
    }
    return joined + ",\"id\":1}";
  }
  bool known = false;
  // If no section knows the command, the refusal depends on whether cgminer has such a privileged
  // command at all.
  std::string reply = rpc_section(command, parameter, known, after);
  if (known) return reply;
  if (is_privileged(command))
    return ojson{
        {"STATUS", status("E", 45, "Access denied to '" + command + "' command", description)},
        {"id", 1}}
        .dump();
  return ojson{{"STATUS", status("E", 14, "Invalid command", description)}, {"id", 1}}.dump();
}

std::string Miner::rpc_section(const std::string& command, const std::string& parameter,
                               bool& known, After& after) {
  // Set here and taken back only at the very end, so each early return counts as an answer. A new
  // command needs its own return before that point.
  known = true;
  const Model& m = *model_;
  const bool antminer_fw = make_ == Make::kStock || make_ == Make::kVnish;
  const bool s19_stock = make_ == Make::kStock && model_ == &kS19jPro;
  const char* description = make_ == Make::kBraiins  ? kBraiinsDescription
                            : make_ == Make::kLuxos  ? kLuxDescription
                            : make_ == Make::kAvalon ? kAvalonDescription
                                                     : kStockDescription;
  std::string type = m.name;
  // VNish shows its own name in Type, unless the setting makes it look like stock firmware.
  if (make_ == Make::kVnish && !settings_.vnish_stock_version) type += " (vnish 1.2.6)";
  auto envelope = [&](int code, const std::string& msg, const char* section, ojson body) {
    ojson e;
    e["STATUS"] = status("S", code, msg, description);
    e[section] = std::move(body);
    e["id"] = 1;
    return e.dump();
  };
  // Avalon's own forms come first. An empty result means it has none for this command, and the
  // common reports below answer: summary, pools, config and devdetails.
  if (make_ == Make::kAvalon) {
    std::string reply = avalon_reply(command, parameter, after);
    if (!reply.empty()) return reply;
  }
  Snapshot s = snapshot();
  std::string mac = fault_ == Fault::kNoMac ? "" : mac_;

  if (command == "version") {
    ojson v;
    if (antminer_fw) {
      v = ojson{{"BMMiner", "2.0.0"},
                {"API", "3.1"},
                {"Miner", "49.0.1.3"},
                {"CompileTime", kCompileTime},
                {"Type", type}};
    } else if (make_ == Make::kBraiins) {
      v = ojson{{"BOSer", "boser-buildroot 0.1.0-26ba61b9"}, {"API", "3.7"}};
    } else {
      // LuxOS is what remains: Avalon has answered version above, and Whatsminer units never reach
      // this method.
      v = ojson{{"LUXminer", "2024.1.1.184523-6a2ff38"}, {"API", "3.7"}, {"Type", m.name}};
    }
    return envelope(22, "CGMiner versions", "VERSION", ojson::array({v}));
  }
  if (command == "summary") {
    ojson sum;
    sum["Elapsed"] = s.elapsed;
    // Antminer firmware reports in GH/s with the 5 s rate as text, the others in MH/s as numbers.
    // The average is set a thousandth below the current rate, hence the factor 999.
    if (antminer_fw) {
      sum["GHS 5s"] = fixed2(s.total_ghs);
      sum["GHS av"] = r2(s.total_ghs * 0.999);
    } else {
      sum["MHS 5s"] = r2(s.total_ghs * 1000);
      sum["MHS av"] = r2(s.total_ghs * 999);
    }
    sum["Found Blocks"] = 0;
    sum["Getworks"] = s.elapsed / 30;
    sum["Accepted"] = s.accepted;
    sum["Rejected"] = s.rejected;
    sum["Hardware Errors"] = s.hw;
    // Right after a boot the uptime is 0, so the divisor is raised to at least 1. The rejected
    // percentages guard the accepted count in the same way.
    sum["Utility"] = r2(s.accepted * 60.0 / std::max(1L, s.elapsed));
    sum["Discarded"] = s.elapsed / 10;
    sum["Stale"] = 0;
    sum["Get Failures"] = 0;
    sum["Local Work"] = s.elapsed * 100;
    sum["Remote Failures"] = 0;
    sum["Network Blocks"] = s.elapsed / 600;
    sum["Total MH"] = r2(s.total_ghs * 1000 * s.elapsed);
    sum["Work Utility"] = r2(s.total_ghs * 14.0);
    sum["Difficulty Accepted"] = s.accepted * 65536.0;
    sum["Difficulty Rejected"] = s.rejected * 65536.0;
    sum["Difficulty Stale"] = 0.0;
    sum["Best Share"] = 1234567890 + static_cast<long>(shares_seed_ % 100000);
    sum["Device Hardware%"] = 0.0001;
    sum["Device Rejected%"] = r2(100.0 * s.rejected / std::max(1L, s.accepted));
    sum["Pool Rejected%"] = r2(100.0 * s.rejected / std::max(1L, s.accepted));
    sum["Pool Stale%"] = 0.0;
    sum["Last getwork"] = now_unix();
    return envelope(11, "Summary", "SUMMARY", ojson::array({sum}));
  }
  if (command == "pools") {
    ojson pools = ojson::array();
    if (fault_ != Fault::kNoPools) {
      // Pool 0 does all the work. The other two are alive with empty counters, so they look like
      // idle backups.
      for (int i = 0; i < 3; ++i) {
        long acc = i == 0 ? s.accepted : 0;
        long rej = i == 0 ? s.rejected : 0;
        std::string url = pool_url(i);
        pools.push_back(
            ojson{{"POOL", i},
                  {"URL", url},
                  {"Status", "Alive"},
                  {"Priority", i},
                  {"Quota", 1},
                  {"Long Poll", "N"},
                  {"Getworks", i == 0 ? s.elapsed / 30 : 0},
                  {"Accepted", acc},
                  {"Rejected", rej},
                  {"Works", acc * 4},
                  {"Discarded", i == 0 ? s.elapsed / 10 : 0},
                  {"Stale", 0},
                  {"Get Failures", 0},
                  {"Remote Failures", 0},
                  {"User", "farm." + std::to_string(index_ + 1)},
                  {"Last Share Time", i == 0 ? now_unix() - 3 : 0},
                  {"Diff", "65.5K"},
                  {"Diff1 Shares", 0},
                  {"Proxy Type", ""},
                  {"Proxy", ""},
                  {"Difficulty Accepted", acc * 65536.0},
                  {"Difficulty Rejected", rej * 65536.0},
                  {"Difficulty Stale", 0.0},
                  {"Last Share Difficulty", i == 0 ? 65536.0 : 0.0},
                  {"Has Stratum", true},
                  {"Stratum Active", i == 0},
                  {"Stratum URL", url.substr(url.find("//") + 2)},
                  {"Has GBT", false},
                  {"Best Share", i == 0 ? 1234567890 : 0},
                  {"Pool Rejected%", i == 0 ? r2(100.0 * rej / std::max(1L, acc)) : 0.0},
                  {"Pool Stale%", 0.0}});
      }
    }
    return envelope(7, std::to_string(pools.size()) + " Pool(s)", "POOLS", pools);
  }
  if (command == "stats" && antminer_fw) {
    // STATS holds two objects: this one names the firmware and the next carries the figures.
    ojson header{
        {"BMMiner", "2.0.0"}, {"Miner", "49.0.1.3"}, {"CompileTime", kCompileTime}, {"Type", type}};
    ojson d;
    d["STATS"] = 0;
    d["ID"] = "BC50";
    d["Elapsed"] = s.elapsed;
    d["Calls"] = 0;
    d["Wait"] = 0.0;
    d["Max"] = 0.0;
    d["Min"] = 99999999.0;
    d["GHS 5s"] = fixed2(s.total_ghs);
    d["GHS av"] = r2(s.total_ghs * 0.999);
    d["miner_count"] = 3;
    // 63 chips tells the S9 from the S19j Pro, the two Antminer models defined above.
    d["frequency"] = m.chips == 63 ? "650" : "525";
    d["fan_num"] = m.fans;
    for (int f = 0; f < m.fans; ++f) d["fan" + std::to_string(f + 1)] = s.fans[f];
    d["temp_num"] = 3;
    for (int b = 0; b < 3; ++b) {
      // An absent board leaves its keys out altogether; it is not reported with zeros.
      if (!s.present[b]) continue;
      std::string slot = std::to_string(m.slots[b]);
      d["temp" + slot] = s.pcb[b][3];
      // Stock S19j Pro firmware gives all four sensors as one text, "69-69-72-72" for the chips of
      // board 0 at full level. The others give the hottest one as a number.
      if (s19_stock) {
        d["temp2_" + slot] = dashes(s.chip[b]);
        d["temp_pcb" + slot] = dashes(s.pcb[b]);
        d["temp_chip" + slot] = dashes(s.chip[b]);
      } else {
        d["temp2_" + slot] = s.chip[b][3];
      }
    }
    int total_acn = 0;
    for (int b = 0; b < 3; ++b) {
      if (!s.present[b]) continue;
      std::string slot = std::to_string(m.slots[b]);
      d["chain_acn" + slot] = s.acn[b];
      d["chain_acs" + slot] = chip_map(m.chips, s.dead[b]);
      d["chain_hw" + slot] = s.hw / 3;
      d["chain_rate" + slot] = fixed2(s.chain_ghs[b]);
      d["chain_rateideal" + slot] = r2(s.chain_ideal[b]);
      total_acn += s.acn[b];
    }
    d["total_rateideal"] = r2(m.nominal_ghs);
    d["total_freqavg"] = m.chips == 63 ? 650.0 : 525.0;
    // Counts the chips that answer on the boards present: 378 on a sound S19j Pro, 369 with
    // missing chips, 252 with a missing board.
    d["total_acn"] = total_acn;
    d["total_rate"] = r2(s.total_ghs);
    if (model_ == &kS19jPro) d["rate_unit"] = "GH";
    if (make_ == Make::kVnish) d["firmware"] = "vnish 1.2.6";
    d["miner_version"] = "49.0.1.3";
    d["miner_id"] = serial_;
    std::string text = envelope(70, "CGMiner stats", "STATS", ojson::array({header, d}));
    if (model_ == &kS9) {
      // This firmware forgets the comma between the two objects.
      auto pos = text.find("},{\"STATS\":0");
      // The match starts at the closing brace, so the comma is one further on. The result is no
      // longer valid JSON, and a client has to cope with that.
      if (pos != std::string::npos) text.erase(pos + 1, 1);
    }
    return text;
  }
  if (command == "devs" || command == "edevs") {
    ojson devs = ojson::array();
    for (int b = 0; b < 3; ++b) {
      // The other boards keep their numbers, so a gap shows as a shorter list and not as
      // renumbering.
      if (!s.present[b]) continue;
      ojson d{{"ASC", b},
              {"Name", "BC5"},
              {"ID", b},
              {"Enabled", "Y"},
              {"Status", "Alive"},
              {"Temperature", double(s.chip[b][3])},
              {"MHS av", r2(s.chain_ghs[b] * 999)},
              {"MHS 5s", r2(s.chain_ghs[b] * 1000)},
              {"Accepted", s.accepted / 3},
              {"Rejected", s.rejected / 3},
              {"Hardware Errors", s.hw / 3}};
      if (make_ == Make::kBraiins || make_ == Make::kLuxos)
        d["Nominal MHS"] = r2(s.chain_ideal[b] * 1000);
      devs.push_back(d);
    }
    return envelope(9, std::to_string(devs.size()) + " ASC(s)", "DEVS", devs);
  }
  if (command == "devdetails") {
    ojson list = ojson::array();
    for (int b = 0; b < 3; ++b) {
      if (!s.present[b]) continue;
      list.push_back(ojson{{"DEVDETAILS", b},
                           {"Name", "BC5"},
                           {"ID", b},
                           {"Driver", "bitmain"},
                           {"Kernel", ""},
                           {"Model", m.name},
                           {"Chips", s.acn[b]},
                           {"Cores", s.acn[b] * 8},
                           {"Voltage", 13.2},
                           {"Frequency", 525}});
    }
    return envelope(69, "Device Details", "DEVDETAILS", list);
  }
  if (command == "config") {
    ojson c{{"ASC Count", 3},
            {"PGA Count", 0},
            {"Pool Count", fault_ == Fault::kNoPools ? 0 : 3},
            {"Strategy", "Failover"},
            {"Log Interval", 5},
            {"Device Code", ""},
            {"OS", "Linux"},
            {"Hotplug", "None"}};
    // LuxOS has its host name, MAC, LED and sleep state in this report. CurtailMode follows the
    // command at once, before the hashrate falls.
    if (make_ == Make::kLuxos) {
      c["Hostname"] = hostname_;
      c["MACAddr"] = mac;
      c["IsTuning"] = false;
      c["RedLed"] = led_ ? "blink" : "off";
      c["CurtailMode"] = sleep_mode_ ? "Sleep" : "None";
      c["Model"] = m.name;
    }
    return envelope(33, "CGMiner config", "CONFIG", ojson::array({c}));
  }
  // Other firmware falls through to the end, and the command is refused as invalid.
  if ((command == "temps" || command == "fans") &&
      (make_ == Make::kBraiins || make_ == Make::kLuxos)) {
    ojson list = ojson::array();
    if (command == "temps") {
      for (int b = 0; b < 3; ++b)
        if (s.present[b])
          list.push_back(ojson{{"TEMPS", b},
                               {"ID", b},
                               {"Board", double(s.pcb[b][3])},
                               {"Chip", double(s.chip[b][3])}});
      return envelope(201, "Temps", "TEMPS", list);
    }
    for (int f = 0; f < m.fans; ++f)
      list.push_back(
          ojson{{"FANS", f}, {"ID", f}, {"RPM", s.fans[f]}, {"Speed", s.fans[f] == 0 ? 0 : 70}});
    return envelope(202, "Fans", "FANS", list);
  }
  if (command == "tunerstatus" && make_ == Make::kBraiins) {
    ojson chains = ojson::array();
    for (int b = 0; b < 3; ++b)
      if (s.present[b]) chains.push_back(ojson{{"Index", b}, {"Status", "Stable"}});
    ojson t{{"PowerLimit", 3250},
            {"ApproximateMinerPowerConsumption", std::lround(s.power)},
            {"TunerChainStatus", chains}};
    return envelope(203, "Tuner Status", "TUNERSTATUS", ojson::array({t}));
  }
  // Braiins takes these two over RPC without a session, while LuxOS wants one for its curtail
  // command.
  if ((command == "pause" || command == "resume") && make_ == Make::kBraiins) {
    command_sleep(command == "pause");
    return ojson{{"STATUS", status("S", 300, command == "pause" ? "Pause" : "Resume", description)},
                 {"id", 1}}
        .dump();
  }
  if (make_ == Make::kLuxos) {
    // Tried last. An empty text means that this is not a LuxOS command either.
    std::string reply = luxos_privileged(command, parameter, after);
    if (!reply.empty()) return reply;
  }
  known = false;
  return {};
}

// The LuxOS commands that need a session: logon hands out an id, and the others carry it as their
// first parameter. Returns an empty text for a command it does not know, which the caller turns
// into a refusal.
std::string Miner::luxos_privileged(const std::string& command, const std::string& parameter,
                                    After& after) {
  auto now = Clock::now();
  bool live = !session_.empty() && now - session_used_ < kSessionIdle;
  // An expired session is forgotten here, on the next command, and not by a timer.
  if (!live) session_.clear();
  auto plain = [](const char* letter, int code, const std::string& msg) {
    return ojson{{"STATUS", status(letter, code, msg, kLuxDescription)}, {"id", 1}}.dump();
  };
  if (command == "logon") {
    // One session at a time: a second client has to wait for a logoff or for 60 idle seconds.
    if (live) return plain("E", 45, "Another session is active");
    session_ = random_hex(4);
    session_used_ = now;
    ojson e;
    e["STATUS"] = status("S", 308, "Logon", kLuxDescription);
    e["SESSION"] = ojson::array({ojson{{"SessionID", session_}}});
    e["id"] = 1;
    return e.dump();
  }
  static const char* const kNeedSession[] = {"logoff", "curtail",    "rebootdevice",
                                             "ledset", "resetminer", "reboot"};
  if (std::find(std::begin(kNeedSession), std::end(kNeedSession), command) ==
      std::end(kNeedSession))
    return {};
  auto args = split(parameter, ',');
  for (auto& a : args) a = trim(a);
  // The parameter reads like "<id>,sleep". The id is checked before anything else in it, so a
  // wrong session never learns whether the rest was valid.
  if (!live || args.empty() || args[0] != session_) return plain("E", 45, "Invalid session id");
  // Each command with the right id restarts the idle time, even one refused below for its
  // arguments.
  session_used_ = now;
  if (command == "logoff") {
    session_.clear();
    return plain("S", 309, "Logoff");
  }
  if (command == "curtail") {
    std::string mode = args.size() > 1 ? lower(args[1]) : "";
    if (mode != "sleep" && mode != "wakeup")
      return plain("E", 310, "Invalid curtail mode '" + mode + "'");
    command_sleep(mode == "sleep");
    return plain("S", 311, "Curtail");
  }
  if (command == "ledset") {
    std::string state = args.size() > 2 ? lower(args[2]) : "";
    if (args.size() < 3 || lower(args[1]) != "red" ||
        (state != "blink" && state != "off" && state != "on"))
      return plain("E", 312, "Invalid LED parameters");
    // Blink and on are kept as the same state; config then reports either as "blink".
    led_ = state != "off";
    return plain("S", 313, "LED set");
  }
  // rebootdevice (and the older names for it)
  after = After::kReboot;
  return plain("S", 314, "Reboot");
}

// btminer's readable commands, sent without encryption. Reports use the list form of STATUS, while
// status, get_version, get_token and refused writes use the flat one, so a client has to handle
// both.
std::string Miner::whatsminer_reply(const std::string& command) {
  const Model& m = *model_;
  Snapshot s = snapshot();
  auto envelope = [&](const std::string& msg, const char* section, ojson body) {
    ojson e;
    e["STATUS"] = status("S", 131, msg, kWhatsDescription);
    e[section] = std::move(body);
    e["id"] = 1;
    return e.dump();
  };
  auto flat = [](const char* letter, int code, ojson msg) {
    return ojson{{"STATUS", letter},
                 {"When", now_unix()},
                 {"Code", code},
                 {"Msg", std::move(msg)},
                 {"Description", ""}}
        .dump();
  };
  if (command == "summary") {
    ojson sum;
    sum["Elapsed"] = s.elapsed;
    sum["MHS av"] = r2(s.total_ghs * 999);
    sum["MHS 5s"] = r2(s.total_ghs * 1000);
    sum["HS RT"] = r2(s.total_ghs * 1000);
    sum["Factory GHS"] = static_cast<long>(m.nominal_ghs);
    sum["Accepted"] = s.accepted;
    sum["Rejected"] = s.rejected;
    sum["Temperature"] = double(s.chip[0][3]);
    sum["Power"] = std::lround(s.power);
    sum["Power Limit"] = 3600;
    sum["Power Fanspeed"] = 7200;
    // Reads the first two fans, so a model used with this make needs at least two.
    sum["Fan Speed In"] = s.fans[0];
    sum["Fan Speed Out"] = s.fans[1];
    sum["MAC"] = fault_ == Fault::kNoMac ? "" : mac_;
    sum["Firmware Version"] = kWhatsFirmware;
    // Hardware faults show as numbered codes beside the lower figures. A unit has one fault at a
    // time, so the count is 0 or 1, with the code under "Error Code 0".
    std::vector<std::string> codes;
    if (fault_ == Fault::kDeadFan) codes.push_back("111");
    if (fault_ == Fault::kMissingBoard) codes.push_back("2040");
    if (fault_ == Fault::kMissingChips) codes.push_back("2310");
    if (fault_ == Fault::kZeroHashrate) codes.push_back("2010");
    sum["Error Code Count"] = codes.size();
    for (std::size_t i = 0; i < codes.size(); ++i)
      sum["Error Code " + std::to_string(i)] = codes[i];
    sum["Uptime"] = s.elapsed;
    sum["Env Temp"] = 28.5;
    return envelope("Summary", "SUMMARY", ojson::array({sum}));
  }
  if (command == "pools") {
    ojson pools = ojson::array();
    if (fault_ != Fault::kNoPools)
      for (int i = 0; i < 3; ++i) {
        std::string url = pool_url(i);
        pools.push_back(ojson{{"POOL", i},
                              {"URL", url},
                              {"Status", "Alive"},
                              {"Priority", i},
                              {"Accepted", i == 0 ? s.accepted : 0},
                              {"Rejected", i == 0 ? s.rejected : 0},
                              {"Get Failures", 0},
                              {"Remote Failures", 0},
                              {"User", "farm." + std::to_string(index_ + 1)},
                              {"Stratum Active", i == 0},
                              {"Stratum URL", url.substr(url.find("//") + 2)},
                              {"Pool Rejected%", 0.0},
                              {"Pool Stale%", 0.0}});
      }
    return envelope("Pools", "POOLS", pools);
  }
  if (command == "edevs" || command == "devs") {
    ojson devs = ojson::array();
    // An absent board is left out, and the others keep their slot numbers.
    for (int b = 0; b < 3; ++b)
      if (s.present[b])
        devs.push_back(ojson{{"ASC", b},
                             {"Slot", b},
                             {"Enabled", "Y"},
                             {"Status", "Alive"},
                             {"Temperature", double(s.pcb[b][3])},
                             {"Chip Temp Max", double(s.chip[b][3])},
                             {"MHS av", r2(s.chain_ghs[b] * 999)},
                             {"MHS 5s", r2(s.chain_ghs[b] * 1000)},
                             {"Effective Chips", s.acn[b]},
                             {"PCB SN", board_serials_[b]}});
    return envelope("EDevs", "DEVS", devs);
  }
  if (command == "devdetails") {
    ojson list = ojson::array();
    for (int b = 0; b < 3; ++b)
      if (s.present[b])
        list.push_back(ojson{{"DEVDETAILS", b},
                             {"Name", "SM"},
                             {"ID", b},
                             {"Driver", "bitmicro"},
                             {"Kernel", ""},
                             {"Model", m.name},
                             {"Chips", s.acn[b]},
                             {"Frequency", 587}});
    return envelope("Device Details", "DEVDETAILS", list);
  }
  // btmineroff is text, not a JSON boolean, and turns "true" once the sleep delay has passed.
  if (command == "status")
    return flat("S", 131,
                ojson{{"btmineroff", sleep_in_effect() ? "true" : "false"},
                      {"Firmware Version", kWhatsFirmware}});
  if (command == "get_token") return whatsminer_token();
  if (command == "get_version")
    return flat("S", 131,
                ojson{{"api_ver", "2.0.5"},
                      {"fw_ver", "20220419.22.REL"},
                      {"platform", "H6OS"},
                      {"chip", "K210"}});
  static const char* const kWrites[] = {"power_off",     "power_on",           "reboot",
                                        "set_led",       "restart_btminer",    "update_pools",
                                        "set_low_power", "set_high_power",     "set_normal_power",
                                        "set_power_pct", "adjust_power_limit", "factory_reset",
                                        "update_pwd",    "net_config",         "set_target_freq"};
  // Sent in the clear, a write is known but denied. power_off, power_on, reboot and set_led work
  // through the encrypted envelope.
  if (std::find(std::begin(kWrites), std::end(kWrites), command) != std::end(kWrites))
    return flat("E", 45, "permission denied");
  return ojson{{"STATUS", status("E", 14, "Invalid command", kWhatsDescription)}, {"id", 1}}.dump();
}

// The privileged API: get_token hands out the password's salt with a fresh
// time and newsalt; a command comes as {"enc":1,"data":base64(aes)} under
// the key md5-crypt(password, salt), signed in its "token" member with
// md5-crypt(key + time[-4:], newsalt) of a token still alive.
std::string Miner::whatsminer_token() {
  // The time and newsalt are new in each token, while crypt_salt_ stays the same, so a client's
  // key remains valid from one token to the next.
  IssuedToken t{std::to_string(now_unix()), random_salt(), Clock::now()};
  issued_.push_back(t);
  // Above 32 the oldest token goes first, so many requests for tokens can push out one that has
  // not yet expired.
  if (issued_.size() > kMaxTokens) issued_.erase(issued_.begin());
  return ojson{{"STATUS", "S"},
               {"When", now_unix()},
               {"Code", 134},
               {"Msg", ojson{{"time", t.time}, {"salt", crypt_salt_}, {"newsalt", t.newsalt}}},
               {"Description", ""}}
      .dump();
}

// Opens, checks and carries out an encrypted command. Refusals up to and including the signature
// go back as plain JSON; once a command has been carried out, or is unknown, the answer is
// encrypted with the same key.
std::string Miner::whatsminer_encrypted(const json& request, After& after) {
  auto flat = [](const char* letter, int code, const std::string& msg) {
    return ojson{
        {"STATUS", letter}, {"When", now_unix()}, {"Code", code}, {"Msg", msg}, {"Description", ""}}
        .dump();
  };
  if (!write_api_) return flat("E", 45, "permission denied");
  const json& data = request.contains("data") ? request["data"] : json();
  auto bytes = data.is_string() ? b64_decode(data.get<std::string>()) : std::nullopt;
  // The cipher works on whole 16-byte blocks without padding, so any other length cannot be a
  // command.
  if (!bytes || bytes->size() % 16 != 0) return flat("E", 137, "base64 decode error");
  const std::string key = crypt_hash(admin_password_, crypt_salt_);
  // Under a wrong password this yields noise, which fails to parse: the client gets code 23, not a
  // message about the password.
  std::string plain = aes_ecb(key, *bytes, false);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  json command = json::parse(plain, nullptr, false);
  if (command.is_discarded() || !command.is_object() || !command.contains("cmd") ||
      !command["cmd"].is_string())
    return flat("E", 23, "invalid JSON message");
  const std::string cmd = command["cmd"].get<std::string>();
  record("rpc " + cmd + " (encrypted)");

  auto now = Clock::now();
  std::string sign = command.contains("token") && command["token"].is_string()
                         ? command["token"].get<std::string>()
                         : "";
  bool signed_ok = false;
  // The command does not say which token it was signed with, so each one still alive is tried. A
  // token is not used up and can sign several commands until it expires.
  for (const auto& t : issued_) {
    if (now - t.at > token_ttl_) continue;
    // The signature takes the last four digits of the time: "1700009080" gives "9080".
    std::string tail = t.time.size() > 4 ? t.time.substr(t.time.size() - 4) : t.time;
    if (crypt_hash(key + tail, t.newsalt) == sign) signed_ok = true;
  }
  if (!signed_ok) return flat("E", 135, "check token error");

  ojson answer;
  if (cmd == "power_off" || cmd == "power_on") {
    // Runs the same ramp as the other makes, so the hashrate follows after the delay.
    command_sleep(cmd == "power_off");
    answer = ojson{{"STATUS", "S"},
                   {"When", now_unix()},
                   {"Code", 131},
                   {"Msg", "API command OK"},
                   {"Description", cmd}};
  } else if (cmd == "reboot") {
    after = After::kReboot;
    answer = ojson{{"STATUS", "S"},
                   {"When", now_unix()},
                   {"Code", 131},
                   {"Msg", "API command OK"},
                   {"Description", cmd}};
  } else if (cmd == "set_led") {
    std::string param = command.contains("param") && command["param"].is_string()
                            ? command["param"].get<std::string>()
                            : "";
    // "auto" returns the LED to normal. Any "color" member turns it on, whatever its value; a
    // command with neither is refused.
    if (param == "auto")
      led_ = false;
    else if (command.contains("color"))
      led_ = true;
    else
      return flat("E", 132, "command error");
    answer = ojson{{"STATUS", "S"},
                   {"When", now_unix()},
                   {"Code", 131},
                   {"Msg", "API command OK"},
                   {"Description", cmd}};
  } else {
    answer = ojson{{"STATUS", "E"},
                   {"When", now_unix()},
                   {"Code", 14},
                   {"Msg", "invalid API command or data"},
                   {"Description", cmd}};
  }
  std::string text = answer.dump();
  // NULs up to the next full block: 100 bytes get 12 more, and a length that already fits gets
  // none.
  text.append((16 - text.size() % 16) % 16, '\0');
  // Here "enc" holds the encrypted text itself; in a request it is only a flag beside "data".
  return ojson{{"enc", b64_encode(aes_ecb(key, text, true))}}.dump();
}

// Canaan Avalon (cgminer with the Avalon driver): `version` names the
// product in PROD; the extended statistics carry the whole state in one
// "MM ID0" text of NAME[value] words; `ascset` switches soft off/on, reboots
// and sets the LED.
std::string Miner::avalon_mm_id(const Snapshot& s) {
  // The caller passes its snapshot in, so this text agrees with the other fields of the same
  // reply.
  const Model& m = *model_;
  auto words = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& w : v) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  std::vector<std::string> mghs, mtmax, mtavg, echu;
  std::string text = "Ver[1246-N-" + std::string(kAvalonVersion) + "] DNA[020100008c9d5f2a] ";
  text += "MEMFREE[1416732.1361204] NETFAIL[0 0 0 0 0 0 0 0] SSID[] RSSI[0] NF[0] ";
  std::string amac = fault_ == Fault::kNoMac ? "" : mac_;
  text += "AMAC[" + amac + "] PCOMM_E[0] GHASHUNIT[1] ";
  int boards = 0;
  for (int b = 0; b < 3; ++b) boards += s.present[b] ? 1 : 0;
  bool off = sleep_in_effect();
  // The work state follows the effect of a sleep, while SoftOFF near the end follows the command.
  // During the delay the two differ: "In Work" with SoftOFF[1].
  text += std::string("SYSTEMSTATU[Work: ") + (off ? "In Idle" : "In Work") +
          ", Hash Board: " + std::to_string(boards) + " ] ";
  text += "Elapsed[" + std::to_string(s.elapsed) + "] BOOTBY[0x04.00000000] LW[" +
          std::to_string(s.elapsed * 3600) + "] MH[0 0 0] DHW[0] HW[" + std::to_string(s.hw) +
          "] DH[1.776%] ";
  int tmax = 0, tavg_sum = 0, tavg_n = 0;
  std::string pvt;
  for (int b = 0; b < 3; ++b) {
    if (!s.present[b]) continue;
    // The overheat switch raises one board's chip maximum to 98, which also becomes TMax. Rates,
    // fans and average temperatures stay as they were.
    int hot = overheat_ && b == kAvalonHotBoard ? 98 : s.chip[b][3];
    mghs.push_back(fixed2(s.chain_ghs[b]));
    mtmax.push_back(std::to_string(hot));
    mtavg.push_back(std::to_string(s.pcb[b][3]));
    echu.push_back(s.dead[b] > 0 ? "512" : "0");
    tmax = std::max(tmax, hot);
    tavg_sum += s.pcb[b][3];
    ++tavg_n;
    // One temperature per chip; a chip that stopped answering reads 0.
    std::vector<std::string> chips;
    // Missing chips are the last ones on the board: with 9 of 120 gone, those from 111 on read 0.
    // The others vary by up to 4 degrees above the PCB temperature.
    for (int c = 0; c < m.chips; ++c)
      chips.push_back(c < m.chips - s.dead[b] ? std::to_string(s.pcb[b][3] + c % 5) : "0");
    pvt += "PVT_T" + std::to_string(b) + "[" + words(chips) + "] ";
  }
  // The average is a whole number over the boards present, and 0 if there are none.
  text += "ITemp[31] Temp[28] TMax[" + std::to_string(tmax) + "] TAvg[" +
          std::to_string(tavg_n ? tavg_sum / tavg_n : 0) + "] TarT[80] ";
  for (int f = 0; f < m.fans; ++f)
    text += "Fan" + std::to_string(f + 1) + "[" + std::to_string(s.fans[f]) + "] ";
  text += std::string("FanR[") + (off ? "10%" : "65%") + "] ";
  text += "Vo[294] PS[0 1215 1280 257 " + std::to_string(std::lround(s.power * 0.99)) + " 1280 " +
          std::to_string(std::lround(s.power)) + "] ";
  // Collected in the board loop but added here, after the fans and the power, to keep the order of
  // the words.
  text += pvt;
  text += "GHSspd[" + fixed2(s.total_ghs) + "] DHspd[1.776%] GHSmm[" + fixed2(s.total_ghs) +
          "] GHSavg[" + fixed2(s.total_ghs * 0.999) + "] WU[" + fixed2(s.total_ghs * 14.0) +
          "] Freq[542.04] Led[" + (led_ ? "1" : "0") + "] ";
  // These lists have one word per board present and no board number, so a missing board makes them
  // shorter.
  text += "MGHS[" + words(mghs) + "] MTmax[" + words(mtmax) + "] MTavg[" + words(mtavg) + "] ";
  // TA is the full chip count, 360 for three boards of 120, even when some are missing; PVT_T
  // shows which ones answer.
  text += "TA[" + std::to_string(3 * m.chips) + "] Core[A3206] PING[122] POWS[0] ";
  text += "HASHS[0 0 0] POOLS[0] SoftOFF[" + std::string(sleep_mode_ ? "1" : "0") + "] ECHU[" +
          words(echu) + "] ECMM[0] CRC[0 0 0] COMCRC[0 0 0] WORKMODE[1] WORKLEVEL[0] MPO[" +
          std::to_string(std::lround(m.power_w)) + "]";
  return text;
}

// The commands whose Avalon form differs from the common one. An empty text sends the caller on to
// the shared reports.
std::string Miner::avalon_reply(const std::string& command, const std::string& parameter,
                                After& after) {
  auto plain = [](const char* letter, int code, const std::string& msg) {
    return ojson{{"STATUS", status(letter, code, msg, kAvalonDescription)}, {"id", 1}}.dump();
  };
  if (command == "version") {
    std::string mac = fault_ == Fault::kNoMac ? "" : mac_;
    // `version` gives the MAC without colons; the AMAC word in the statistics keeps them.
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    ojson v{{"CGMiner", "4.11.1"},
            {"API", "3.7"},
            {"STM8", "20.08.01"},
            {"PROD", model_->name},
            {"MODEL", "1246-N"},
            {"HWTYPE", "MM4v2_X3"},
            {"SWTYPE", "MM314"},
            {"VERSION", kAvalonVersion},
            {"LOADER", "d0d779de.00"},
            {"DNA", "020100008c9d5f2a"},
            {"MAC", mac},
            {"UPAPI", "2"}};
    ojson e;
    e["STATUS"] = status("S", 22, "CGMiner versions", kAvalonDescription);
    e["VERSION"] = ojson::array({v});
    e["id"] = 1;
    return e.dump();
  }
  if (command == "estats" || command == "stats") {
    Snapshot s = snapshot();
    ojson d;
    d["STATS"] = 0;
    d["ID"] = "AVA100";
    d["Elapsed"] = s.elapsed;
    d["Calls"] = 0;
    d["Wait"] = 0.0;
    d["Max"] = 0.0;
    d["Min"] = 99999999.0;
    // Almost all of the state sits in this one text, so a client has to take it apart word by
    // word.
    d["MM ID0"] = avalon_mm_id(s);
    d["MM Count"] = 1;
    d["Smart Speed"] = 1;
    d["Connecter"] = "AUC";
    d["AUC VER"] = "AUC-20151208";
    ojson pool{{"STATS", 1}, {"ID", "POOL0"},   {"Elapsed", s.elapsed},
               {"Calls", 0}, {"Pool Calls", 0}, {"Pool Attempts", 0}};
    ojson e;
    e["STATUS"] = status("S", 70, "CGMiner stats", kAvalonDescription);
    e["STATS"] = ojson::array({d, pool});
    e["id"] = 1;
    return e.dump();
  }
  if (command == "devs" || command == "edevs") {
    Snapshot s = snapshot();
    // The whole unit appears as one device, so boards cannot be told apart here.
    ojson dev{{"ASC", 0},
              {"Name", "AVA10"},
              {"ID", 0},
              {"Enabled", "Y"},
              {"Status", "Alive"},
              {"Temperature", 28.0},
              {"MHS av", r2(s.total_ghs * 999)},
              {"MHS 5s", r2(s.total_ghs * 1000)},
              {"Accepted", s.accepted},
              {"Rejected", s.rejected},
              {"Hardware Errors", s.hw}};
    ojson e;
    e["STATUS"] = status("S", 9, "1 ASC(s)", kAvalonDescription);
    e["DEVS"] = ojson::array({dev});
    e["id"] = 1;
    return e.dump();
  }
  if (command != "ascset") return {};
  // ascset: "<dev>,<option>[,<value>]".
  auto args = split(parameter, ',');
  for (auto& a : args) a = trim(a);
  std::string option = args.size() > 1 ? lower(args[1]) : "";
  std::string value = args.size() > 2 ? args[2] : "";
  // There is a single device, number 0.
  if (args.empty() || args[0] != "0") return plain("E", 107, "Invalid ASC id " + parameter);
  if (option == "softoff" || option == "softon") {
    // "1:<unix time>": act now (the time is when to act).
    if (value.rfind("1:", 0) != 0)
      return plain("E", 119, "ASC 0 set failed: invalid " + option + " value '" + value + "'");
    // The time after "1:" is not parsed, just echoed in the reply; the change goes through the
    // usual delay. Success comes with the letter "I", not "S".
    command_sleep(option == "softoff");
    return plain("I", 118, "ASC 0 set info: success " + option + ":" + value.substr(2));
  }
  if (option == "reboot") {
    after = After::kReboot;
    return plain("I", 118, "ASC 0 set info: reboot");
  }
  if (option == "led") {
    // "<module>-<0|1>"
    auto dash = value.find('-');
    // Only the part after the dash counts, so "1-1" and "0-1" both turn the LED on.
    std::string sw = dash == std::string::npos ? "" : value.substr(dash + 1);
    if (dash == std::string::npos || (sw != "0" && sw != "1"))
      return plain("E", 119, "ASC 0 set failed: invalid led value '" + value + "'");
    led_ = sw == "1";
    return plain("I", 118, "ASC 0 set info: led " + value);
  }
  return plain("E", 119, "ASC 0 set failed: unknown option '" + option + "'");
}

// ---------------------------------------------------------------------------
// Web interfaces

WebOutcome Miner::handle_web(const WebRequestView& request) {
  record("web " + request.method + " " + request.target);
  WebOutcome out;
  // Checked before the dispatch, so a hanging unit carries out no command.
  if (fault_ == Fault::kHang || fault_ == Fault::kReset) {
    out.reply = fault_ == Fault::kHang ? Reply::kHang : Reply::kReset;
    return out;
  }
  switch (make_) {
    case Make::kStock:
      out = stock_web(request);
      break;
    case Make::kVnish:
      out = vnish_web(request);
      break;
    case Make::kBraiins:
      out = braiins_web(request);
      break;
    // LuxOS, Whatsminer and Avalon units have no web pages here.
    default:
      out = json_reply(404, ojson{{"error", "not found"}});
      break;
  }
  // Status and headers stay as they were; only the body is damaged, and a reboot asked for is
  // called off.
  if (fault_ == Fault::kGarbage || fault_ == Fault::kTruncated || fault_ == Fault::kHuge) {
    out.body = apply_body_fault(std::move(out.body));
    out.after = After::kNothing;
  }
  return out;
}

// Checks a Digest answer by computing it again. The nonce proves itself through its keyed hash, so
// no list of nonces has to be kept.
bool Miner::digest_ok(const WebRequestView& request) const {
  std::string auth = header_of(request, "authorization");
  if (auth.size() < 7 || lower(auth.substr(0, 7)) != "digest ") return false;
  // Looking up a missing field with [] inserts an empty one. That makes "missing" equal to "empty"
  // here, and it is why count() is asked before algorithm and qop are read.
  auto f = digest_fields(auth.substr(7));
  if (f["username"] != "root" || f["realm"] != kDigestRealm) return false;
  if (!nonce_valid(f["nonce"], ip_text())) return false;
  // Compared with the full target, query included, since this text is also what the answer was
  // hashed over.
  if (f["uri"] != request.target) return false;
  if (f.count("algorithm") && lower(f["algorithm"]) != "md5") return false;
  std::string ha1 = md5_hex("root:" + std::string(kDigestRealm) + ":" + password());
  std::string ha2 = md5_hex(request.method + ":" + f["uri"]);
  std::string expected;
  // With qop the count and the cnonce enter the hash and must be there; without it the older,
  // shorter form applies.
  if (f.count("qop")) {
    if (f["qop"] != "auth" || f["nc"].empty() || f["cnonce"].empty()) return false;
    expected = md5_hex(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
  } else {
    expected = md5_hex(ha1 + ":" + f["nonce"] + ":" + ha2);
  }
  // The hex digits may come in either case.
  return lower(f["response"]) == expected;
}

std::string Miner::new_token() {
  std::string token = random_hex(16);
  ++logins_;
  tokens_.push_back(token);
  // The four newest logins stay valid; a fifth ends the oldest.
  if (tokens_.size() > 4) tokens_.erase(tokens_.begin());
  return token;
}

bool Miner::token_ok(const std::string& value, bool bearer_required) const {
  std::string token = trim(value);
  // The scheme is cut off in any letter case. VNish insists on it, while Braiins also takes the
  // bare token.
  if (token.size() > 7 && lower(token.substr(0, 7)) == "bearer ")
    token = trim(token.substr(7));
  else if (bearer_required)
    return false;
  return !token.empty() && std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

// Stock Antminer pages, all behind Digest: without a good answer even an unknown path gets 401
// rather than 404.
WebOutcome Miner::stock_web(const WebRequestView& request) {
  if (!digest_ok(request)) {
    WebOutcome out;
    out.status = 401;
    // Each refusal carries a nonce of its own, so a client whose nonce ran out can answer this one
    // at once.
    out.headers.emplace_back("WWW-Authenticate", std::string("Digest realm=\"") + kDigestRealm +
                                                     "\", nonce=\"" + make_nonce(ip_text()) +
                                                     "\", qop=\"auth\", algorithm=\"MD5\"");
    out.headers.emplace_back("Content-Type", "text/html");
    out.body = "<html><body><h1>401 Unauthorized</h1></body></html>";
    return out;
  }
  const Model& m = *model_;
  std::string path = path_of(request.target);
  std::string mac = fault_ == Fault::kNoMac ? "" : mac_;
  if (path == "/cgi-bin/get_system_info.cgi") {
    ojson info{{"minertype", m.name},
               {"nettype", "DHCP"},
               {"netdevice", "eth0"},
               {"macaddr", mac},
               {"hostname", hostname_},
               {"ipaddress", ip_text()},
               {"netmask", "255.255.255.0"},
               {"gateway", ""},
               {"dnsservers", ""},
               {"system_mode", "GNU/Linux"},
               {"system_kernel_version", "Linux 4.9.38 #1 SMP PREEMPT"},
               {"system_filesystem_version", kCompileTime},
               {"firmware_type", "Release"}};
    // The S9's page has no serial number, so a client must get along without one.
    if (model_ == &kS19jPro) {
      info["Algorithm"] = "SHA256d";
      info["serinum"] = serial_;
    }
    return json_reply(200, info);
  }
  if (path == "/cgi-bin/get_miner_conf.cgi") {
    ojson pools = ojson::array();
    if (fault_ != Fault::kNoPools)
      for (int i = 0; i < 3; ++i)
        pools.push_back(ojson{
            {"url", pool_url(i)}, {"user", "farm." + std::to_string(index_ + 1)}, {"pass", "x"}});
    return json_reply(200, ojson{{"pools", pools},
                                 {"api-listen", true},
                                 {"api-network", true},
                                 {"api-groups", "A:stats:pools:devs:summary:version"},
                                 {"api-allow", "A:0/0,W:*"},
                                 {"bitmain-fan-ctrl", false},
                                 {"bitmain-fan-pwm", "100"},
                                 {"bitmain-use-vil", true},
                                 {"bitmain-freq", m.chips == 63 ? "650" : "525"},
                                 {"bitmain-voltage", "1320"},
                                 {"bitmain-ccdelay", "0"},
                                 {"bitmain-pwth", "0"},
                                 {"bitmain-work-mode", sleep_mode_ ? "1" : "0"},
                                 {"bitmain-freq-level", "100"}});
  }
  // Any JSON object is accepted, but "miner-mode" is the one member that has an effect; changed
  // pools, for instance, are confirmed and not stored.
  if (path == "/cgi-bin/set_miner_conf.cgi") {
    if (request.method != "POST")
      return json_reply(405, ojson{{"stats", "error"}, {"code", "M001"}, {"msg", "POST only"}});
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return json_reply(400, ojson{{"stats", "error"}, {"code", "M001"}, {"msg", "Invalid JSON"}});
    if (body.contains("miner-mode")) {
      const auto& mode = body["miner-mode"];
      // Stays -1 unless the mode is an integer or the text "0" or "1"; anything but 0 and 1 is
      // refused below.
      int value = -1;
      if (mode.is_number_integer()) value = mode.get<int>();
      if (mode.is_string() && (mode == "0" || mode == "1"))
        value = mode.get<std::string>()[0] - '0';
      if (value != 0 && value != 1)
        return json_reply(
            400, ojson{{"stats", "error"}, {"code", "M002"}, {"msg", "Invalid miner-mode"}});
      // A mode that is already set must not start the ramp over again.
      if ((value == 1) != sleep_mode_) command_sleep(value == 1);
    }
    return json_reply(200, ojson{{"stats", "success"}, {"code", "M000"}, {"msg", "OK!"}});
  }
  if (path == "/cgi-bin/reboot.cgi") {
    WebOutcome out = json_reply(200, ojson{{"stats", "success"}});
    out.after = After::kReboot;
    return out;
  }
  if (path == "/cgi-bin/blink.cgi") {
    if (request.method != "POST") return json_reply(405, ojson{{"code", "B999"}});
    // Remains empty when the body gives no clear answer, which leads to the 400 below.
    std::optional<bool> on;
    json body = json::parse(request.body, nullptr, false);
    // Takes {"blink":true}, {"blink":"true"} and, because a form body is not JSON, the text
    // blink=true in the branch below.
    if (!body.is_discarded() && body.is_object() && body.contains("blink")) {
      if (body["blink"].is_boolean()) on = body["blink"].get<bool>();
      if (body["blink"] == "true" || body["blink"] == "false") on = body["blink"] == "true";
    } else {
      std::string form = trim(request.body);
      if (form == "blink=true") on = true;
      if (form == "blink=false") on = false;
    }
    if (!on)
      return json_reply(400, ojson{{"code", "B999"}, {"msg", "blink must be true or false"}});
    led_ = *on;
    return json_reply(200, ojson{{"code", led_ ? "B000" : "B100"}});
  }
  if (path == "/cgi-bin/get_blink_status.cgi") return json_reply(200, ojson{{"blink", led_}});

  // Models without the JSON pages stop here with 404; the pages above exist on all stock units.
  if (!m.json_cgis) return json_reply(404, ojson{{"error", "not found"}});
  Snapshot s = snapshot();
  ojson st{{"STATUS", "S"}, {"when", now_unix()}, {"Msg", ""}, {"api_version", "1.0.0"}};
  ojson info{{"miner_version", "49.0.1.3"}, {"CompileTime", kCompileTime}, {"type", m.name}};
  if (path == "/cgi-bin/summary.cgi") {
    st["Msg"] = "summary";
    // Code and message are filled in only for a bad item, so rate_msg may hold a text even when
    // nothing is wrong.
    auto item = [](const char* type, bool bad, int code, const char* msg) {
      return ojson{{"type", type},
                   {"status", bad ? "e" : "s"},
                   {"code", bad ? code : 0},
                   {"msg", bad ? msg : ""}};
    };
    // Three faults share the "rate" item and are told apart by the message.
    bool rate_bad = fault_ == Fault::kZeroHashrate || fault_ == Fault::kMissingBoard ||
                    fault_ == Fault::kMissingChips;
    const char* rate_msg = fault_ == Fault::kZeroHashrate   ? "no hashrate"
                           : fault_ == Fault::kMissingBoard ? "hashboard missing"
                                                            : "chips missing";
    ojson status_list = ojson::array(
        {item("rate", rate_bad, 131, rate_msg), item("network", false, 0, ""),
         item("fans", fault_ == Fault::kDeadFan, 141, "fan lost"), item("temp", false, 0, "")});
    ojson sum{{"elapsed", s.elapsed},
              {"rate_5s", r2(s.total_ghs)},
              {"rate_30m", r2(s.total_ghs)},
              {"rate_avg", r2(s.total_ghs * 0.999)},
              {"rate_ideal", r2(m.nominal_ghs)},
              {"rate_unit", "GH/s"},
              {"hw_all", s.hw},
              {"bestshare", 1234567890},
              {"status", status_list}};
    return json_reply(200, ojson{{"STATUS", st}, {"INFO", info}, {"SUMMARY", ojson::array({sum})}});
  }
  if (path == "/cgi-bin/stats.cgi") {
    st["Msg"] = "stats";
    ojson chains = ojson::array();
    for (int b = 0; b < 3; ++b) {
      if (!s.present[b]) continue;
      chains.push_back(ojson{{"index", b},
                             {"freq_avg", 525},
                             {"rate_ideal", r2(s.chain_ideal[b])},
                             {"rate_real", r2(s.chain_ghs[b])},
                             {"asic_num", s.acn[b]},
                             {"temp_pic", json_array(s.pcb[b])},
                             {"temp_pcb", json_array(s.pcb[b])},
                             {"temp_chip", json_array(s.chip[b])},
                             {"hw", s.hw / 3},
                             {"eeprom_loaded", true},
                             {"sn", board_serials_[b]}});
    }
    // chain_num stays 3 when a board is absent from the chain list, so a client can see that one
    // is missing.
    ojson stats{{"elapsed", s.elapsed},
                {"rate_5s", r2(s.total_ghs)},
                {"rate_30m", r2(s.total_ghs)},
                {"rate_avg", r2(s.total_ghs * 0.999)},
                {"rate_ideal", r2(m.nominal_ghs)},
                {"rate_unit", "GH/s"},
                {"chain_num", 3},
                {"fan_num", m.fans},
                {"fan", s.fans},
                {"hwp_total", 0.0001},
                {"miner-mode", sleep_mode_ ? 1 : 0},
                {"freq-level", 100},
                {"chain", chains}};
    return json_reply(200, ojson{{"STATUS", st}, {"INFO", info}, {"STATS", ojson::array({stats})}});
  }
  if (path == "/cgi-bin/pools.cgi") {
    st["Msg"] = "pools";
    ojson pools = ojson::array();
    if (fault_ != Fault::kNoPools)
      for (int i = 0; i < 3; ++i)
        pools.push_back(ojson{{"index", i},
                              {"url", pool_url(i)},
                              {"user", "farm." + std::to_string(index_ + 1)},
                              {"status", "Alive"},
                              {"priority", i},
                              {"getworks", i == 0 ? s.elapsed / 30 : 0},
                              {"accepted", i == 0 ? s.accepted : 0},
                              {"rejected", i == 0 ? s.rejected : 0},
                              {"discarded", i == 0 ? s.elapsed / 10 : 0},
                              {"stale", 0},
                              {"diff", "65.5K"},
                              {"diff1", 0},
                              {"diffa", i == 0 ? s.accepted * 65536.0 : 0.0},
                              {"diffr", i == 0 ? s.rejected * 65536.0 : 0.0},
                              {"diffs", 0},
                              {"lsdiff", i == 0 ? 65536.0 : 0.0},
                              {"lstime", i == 0 ? "0:00:03" : "0:00:00"}});
    return json_reply(200, ojson{{"STATUS", st}, {"INFO", info}, {"POOLS", pools}});
  }
  return json_reply(404, ojson{{"error", "not found"}});
}

// VNish's REST interface: info and unlock are open, and the other API paths need a token from
// unlock.
WebOutcome Miner::vnish_web(const WebRequestView& request) {
  std::string path = path_of(request.target);
  const Model& m = *model_;
  std::string mac = fault_ == Fault::kNoMac ? "" : mac_;
  if (path == "/api/v1/info" && request.method == "GET") {
    return json_reply(200,
                      ojson{{"miner", m.name},
                            {"model", m.name},
                            {"fw_name", "Vnish"},
                            {"fw_version", "1.2.6"},
                            {"build_time", "2024-03-19 11:20:08"},
                            {"platform", "xil"},
                            {"install_type", "nand"},
                            {"system", ojson{{"os", "GNU/Linux"},
                                             {"network_status", ojson{{"mac", mac},
                                                                      {"dhcp", true},
                                                                      {"ip", ip_text()},
                                                                      {"netmask", "255.255.255.0"},
                                                                      {"gateway", ""},
                                                                      {"dns", ojson::array()},
                                                                      {"hostname", hostname_}}},
                                             {"uptime", std::to_string(elapsed_s())}}}});
  }
  if (path == "/api/v1/unlock" && request.method == "POST") {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("pw") || !body["pw"].is_string())
      return json_reply(400, ojson{{"err", "pw required"}});
    if (body["pw"] != password()) return json_reply(401, ojson{{"err", "wrong password"}});
    return json_reply(200, ojson{{"token", new_token()}});
  }
  // Paths outside the API get 404 without a token; an unknown path inside it gets 401 first.
  if (path.rfind("/api/v1/", 0) != 0) return json_reply(404, ojson{{"err", "not found"}});
  if (!token_ok(header_of(request, "authorization"), true))
    return json_reply(401, ojson{{"err", "unauthorized"}});

  auto now = Clock::now();
  // The later tests override the earlier ones, so the zero-hashrate fault reports "failure" even
  // on a sleeping unit. Between a stop command and the start of its ramp the state is still
  // "running".
  const char* state = "running";
  if (sleep_mode_ && now >= ramp_start_) state = "stopped";
  // Applies when waking from full sleep; a unit woken in mid-ramp has a level above 0 and stays
  // "running".
  if (!sleep_mode_ && now < ramp_start_ && level_from_ == 0.0) state = "starting";
  if (fault_ == Fault::kZeroHashrate) state = "failure";
  long state_time = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(now - std::max(boot_, ramp_start_)).count());
  // While a ramp is still to start, its time lies in the future and the difference would be
  // negative.
  if (state_time < 0) state_time = 0;

  if (path == "/api/v1/status" && request.method == "GET") {
    return json_reply(200, ojson{{"miner_state", state},
                                 {"miner_state_time", state_time},
                                 {"find_miner", led_},
                                 {"restart_required", false},
                                 {"reboot_required", false},
                                 {"unlocked", true}});
  }
  if (path == "/api/v1/summary" && request.method == "GET") {
    Snapshot s = snapshot();
    ojson pools = ojson::array();
    if (fault_ != Fault::kNoPools) {
      // The firmware's own fee pool comes first with id 0, so the user's pools are numbered from 1
      // here, unlike in the RPC reply. It shows a fiftieth of the accepted shares, in line with
      // the 2 percent below.
      pools.push_back(ojson{{"id", 0},
                            {"url", "stratum+tcp://devfee.vnish.test:3333"},
                            {"pool_type", "DevFee"},
                            {"user", "devfee.vnish"},
                            {"status", "active"},
                            {"asic_boost", true},
                            {"diff", "65.5K"},
                            {"accepted", s.accepted / 50},
                            {"rejected", 0},
                            {"stale", 0},
                            {"ls_diff", 65536.0},
                            {"ls_time", "0:00:20"},
                            {"diffa", s.accepted / 50 * 65536.0},
                            {"ping", 40}});
      for (int i = 0; i < 3; ++i)
        pools.push_back(ojson{{"id", i + 1},
                              {"url", pool_url(i)},
                              {"pool_type", "UserPool"},
                              {"user", "farm." + std::to_string(index_ + 1)},
                              {"status", i == 0 ? "working" : "offline"},
                              {"asic_boost", true},
                              {"diff", "65.5K"},
                              {"accepted", i == 0 ? s.accepted : 0},
                              {"rejected", i == 0 ? s.rejected : 0},
                              {"stale", 0},
                              {"ls_diff", i == 0 ? 65536.0 : 0.0},
                              {"ls_time", i == 0 ? "0:00:03" : "0:00:00"},
                              {"diffa", i == 0 ? s.accepted * 65536.0 : 0.0},
                              {"ping", 35}});
    }
    ojson fans = ojson::array();
    for (int f = 0; f < m.fans; ++f)
      fans.push_back(ojson{{"id", f},
                           {"rpm", s.fans[f]},
                           {"status", s.fans[f] == 0 ? "lost" : "ok"},
                           {"max_rpm", 6800}});
    ojson chains = ojson::array();
    // Start values outside the range the snapshot gives, so the first board present replaces them.
    int pcb_min = 999, pcb_max = 0, chip_min = 999, chip_max = 0;
    for (int b = 0; b < 3; ++b) {
      if (!s.present[b]) continue;
      pcb_min = std::min(pcb_min, s.pcb[b][0]);
      pcb_max = std::max(pcb_max, s.pcb[b][3]);
      chip_min = std::min(chip_min, s.chip[b][0]);
      chip_max = std::max(chip_max, s.chip[b][3]);
      // Chain ids start at 1, so the board that goes missing, index 2, is chain 3.
      chains.push_back(
          ojson{{"id", b + 1},
                {"frequency", 525},
                {"voltage", 13.2},
                {"power_consumption", std::lround(s.power / 3)},
                {"hashrate_ideal", r2(s.chain_ideal[b])},
                {"hashrate_rt", r2(s.chain_ghs[b])},
                {"hashrate_percentage", r2(100 * s.chain_ghs[b] / s.chain_ideal[b])},
                {"hr_error", 0.0},
                {"hw_errors", s.hw / 3},
                {"pcb_temp", min_max(s.pcb[b])},
                {"chip_temp", min_max(s.chip[b])},
                {"chip_statuses", ojson{{"red", s.dead[b]}, {"orange", 0}, {"grey", 0}}},
                {"status", ojson{{"state", s.level > 0 ? "mining" : "stopped"}}},
                {"serial", board_serials_[b]},
                {"chips", s.acn[b]}});
    }
    // power_efficiency is watts per TH/s: 3068 W at 104000 GH/s gives 29.5. Without hashrate it is
    // 0, which avoids a division by zero.
    ojson miner{{"miner_status", ojson{{"miner_state", state}, {"miner_state_time", state_time}}},
                {"miner_type", std::string(m.name) + " (Vnish 1.2.6)"},
                {"hr_stock", r2(m.nominal_ghs)},
                {"average_hashrate", r2(s.total_ghs * 0.999)},
                {"instant_hashrate", r2(s.total_ghs)},
                {"hr_realtime", r2(s.total_ghs)},
                {"hr_nominal", r2(m.nominal_ghs)},
                {"hr_average", r2(s.total_ghs * 0.999)},
                {"pcb_temp", ojson{{"min", pcb_min}, {"max", pcb_max}}},
                {"chip_temp", ojson{{"min", chip_min}, {"max", chip_max}}},
                {"power_consumption", std::lround(s.power)},
                {"power_usage", std::lround(s.power)},
                {"power_efficiency", r2(s.total_ghs > 0 ? s.power / (s.total_ghs / 1000) : 0)},
                {"hw_errors_percent", 0.0},
                {"hw_errors", s.hw},
                {"devfee_percent", 2.0},
                {"devfee", r2(s.total_ghs * 0.02)},
                {"pools", pools},
                {"cooling", ojson{{"fan_num", m.fans},
                                  {"fans", fans},
                                  {"settings", ojson{{"mode", ojson{{"name", "auto"}}}}},
                                  {"fan_duty", 70}}},
                {"chains", chains}};
    return json_reply(200, ojson{{"miner", miner}});
  }
  if (request.method == "POST") {
    if (path == "/api/v1/mining/stop" || path == "/api/v1/mining/pause") {
      // Repeating the command is harmless: a unit that already has the mode does not begin a new
      // ramp.
      if (!sleep_mode_) command_sleep(true);
      return json_reply(200, ojson::object());
    }
    if (path == "/api/v1/mining/start" || path == "/api/v1/mining/resume") {
      if (sleep_mode_) command_sleep(false);
      return json_reply(200, ojson::object());
    }
    if (path == "/api/v1/system/reboot") {
      WebOutcome out = json_reply(200, ojson::object());
      out.after = After::kReboot;
      return out;
    }
    if (path == "/api/v1/find-miner") {
      // This call toggles and takes no value, so a client that wants a certain state has to read
      // find_miner first.
      led_ = !led_;
      return json_reply(200, ojson{{"on", led_}});
    }
  }
  return json_reply(404, ojson{{"err", "not found"}});
}

// Braiins' REST interface. Login yields a token that the other API calls send back, and apart from
// login the changes are made with PUT, not POST.
WebOutcome Miner::braiins_web(const WebRequestView& request) {
  std::string path = path_of(request.target);
  if (path == "/api/v1/auth/login" && request.method == "POST") {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("username") ||
        !body.contains("password"))
      return json_reply(400, ojson{{"message", "username and password required"}});
    // password() ignores the farm's password for this make, so the login stays root with "root".
    if (body["username"] != "root" || body["password"] != password())
      return json_reply(401, ojson{{"message", "Invalid credentials"}});
    return json_reply(200, ojson{{"token", new_token()}, {"timeout_s", 3600}});
  }
  if (path.rfind("/api/v1/", 0) != 0) return json_reply(404, ojson{{"message", "Not found"}});
  if (!token_ok(header_of(request, "authorization"), false))
    return json_reply(401, ojson{{"message", "Unauthenticated"}});
  if (path == "/api/v1/miner/details" && request.method == "GET") {
    return json_reply(
        200, ojson{{"uid", serial_},
                   {"miner_identity",
                    ojson{{"brand", "Antminer"}, {"model", model_->name}, {"name", hostname_}}},
                   {"hostname", hostname_},
                   {"mac_address", fault_ == Fault::kNoMac ? "" : mac_},
                   {"system_uptime_s", elapsed_s()},
                   {"bos_version", ojson{{"current", "23.12"}, {"major", "23.12"}}},
                   {"status", sleep_in_effect() ? "MINER_STATUS_PAUSED" : "MINER_STATUS_NORMAL"}});
  }
  if (path == "/api/v1/actions/locate") {
    if (request.method == "GET") {
      // The answer is a bare JSON true or false, not an object, and PUT takes the same form as its
      // body.
      WebOutcome out = json_reply(200, ojson(led_));
      return out;
    }
    if (request.method == "PUT") {
      json body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_boolean())
        return json_reply(400, ojson{{"message", "body must be true or false"}});
      led_ = body.get<bool>();
      return json_reply(200, ojson{{"enabled", led_}});
    }
  }
  if (request.method == "PUT") {
    if (path == "/api/v1/actions/pause") {
      // As on VNish, a repeated pause leaves a running ramp alone.
      if (!sleep_mode_) command_sleep(true);
      return json_reply(200, ojson::object());
    }
    if (path == "/api/v1/actions/resume") {
      if (sleep_mode_) command_sleep(false);
      return json_reply(200, ojson::object());
    }
    if (path == "/api/v1/actions/reboot") {
      // The reply is made first and the reboot only noted in it, so the client still gets its 200.
      WebOutcome out = json_reply(200, ojson::object());
      out.after = After::kReboot;
      return out;
    }
  }
  return json_reply(404, ojson{{"message", "Not found"}});
}

}  // namespace velkor::farmsim
