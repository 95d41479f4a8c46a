/*
 * Seals text into compact JWE tokens, opens such tokens again, and finds the IPv4 address the host
 * uses for outgoing traffic. Sealing compresses the payload into buffer_, encrypts it there in
 * place and then assembles the base64url text. Opening runs the other way: it checks the token's
 * form first, then the tag, and only then inflates and parses. Both directions work on the OpenSSL
 * and zlib objects in Contexts and on the member buffers, which are reset and reused from call to
 * call. A std::exception thrown inside either direction leaves it as a JWEError whose prefix names
 * the direction.
 */
#include "cloud/jwe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

namespace velkor {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// 1 GiB, which is below INT_MAX (2147483647), so the casts to int for EVP and to uInt for zlib
// keep their values.
constexpr std::size_t kMaxPayload = 1u << 30;

// {"alg":"dir","enc":"A256GCM","zip":"DEF"}, written compactly in this order,
// and its base64url form: the first part of every token and the AAD.
constexpr std::string_view kHeaderJson = R"({"alg":"dir","enc":"A256GCM","zip":"DEF"})";
constexpr std::string_view kHeaderPart = "eyJhbGciOiJkaXIiLCJlbmMiOiJBMjU2R0NNIiwiemlwIjoiREVGIn0";

// Compares lengths only: the JSON has 41 bytes, and (41 * 4 + 2) / 3 = 55 characters. A change to
// the JSON's text needs a matching change to the encoded constant even when this still holds.
static_assert(kHeaderPart.size() == (kHeaderJson.size() * 4 + 2) / 3);

// A character's position is its 6-bit value, so "-" is 62 and "_" is 63. The decode table is built
// from this string, which keeps both directions in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet at compile time. The table has 256 entries so that a byte cast to unsigned
// char is in range whatever its value, and -1 marks the bytes outside the alphabet.
constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

// Length of n bytes as unpadded base64url: a 12-byte IV takes 16 characters, and a 16-byte tag
// takes 5 * 4 + 2 = 22.
constexpr std::size_t encoded_size(std::size_t n) {
  return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
}

// Writes the base64url form of the bytes (no padding) at out; returns the end.
char* encode_to(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    // v has only 24 bits, so the top six need no mask.
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  // One byte left gives two characters, the second filled up with four zero bits: 0xFF becomes the
  // values 63 and 48, written "_w".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out += 2;
  } else if (n - i == 2) {
    // Two bytes left give three characters, the last one carrying 4 data bits and two zero bits.
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out += 3;
  }
  return out;
}

// Strict base64url without padding: only the alphabet, no impossible length,
// and the unused low bits of the last character zero, so that every byte
// sequence has exactly one text and no altered character goes unnoticed.
// Returns the number of bytes written to out (room for text.size() * 3 / 4).
std::size_t decode_to(std::string_view text, unsigned char* out, const char* part) {
  const std::size_t n = text.size();
  // A remainder of one character would carry 6 bits, too few for a byte.
  if (n % 4 == 1) throw std::runtime_error(std::string(part) + " is not base64url text");
  std::size_t o = 0;
  // acc holds the bits read but not yet written, and bits counts them. At most 6 are left over
  // before the next character, so the accumulator stays within 12 bits.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const signed char v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) throw std::runtime_error(std::string(part) + " is not base64url text");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<unsigned char>(acc >> bits);
      // Without this mask the bits already written would stay in acc and make the final zero test
      // meaningless.
      acc &= (1u << bits) - 1;
    }
  }
  // What remains here are the unused low bits. "_w" ends with 0 and decodes to 0xFF; "_x" would
  // give the same byte but leaves 1, and is refused.
  if (acc != 0) throw std::runtime_error(std::string(part) + " is not base64url text");
  return o;
}

// Takes the oldest entry of the thread's OpenSSL error queue as the reason and clears the rest, so
// that a leftover entry is not reported with a later, unrelated failure.
std::string openssl_reason(const char* step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason(step);
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason += ": ";
    reason += text;
  }
  return reason;
}

// A key that does not outlive its use.
struct ContentKey {
  unsigned char bytes[kKeySize];
  // OPENSSL_cleanse is used because a plain memset just before the end of the object's life may be
  // optimised away. As a destructor it also runs when an exception unwinds encrypt or decrypt.
  ~ContentKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

// The library objects one JWEUtility keeps for its lifetime. zlib's internal state points back to
// its z_stream, so the two streams must stay at one address; the heap object behind ctx_ gives
// them that.
struct JWEUtility::Contexts {
  EVP_MD* sha256 = nullptr;
  EVP_CIPHER* aes_gcm = nullptr;
  EVP_CIPHER_CTX* cipher = nullptr;
  z_stream deflater{};
  // Each zlib stream is started by the first call that needs it. The flag then selects a reset
  // instead of a new start, and tells the destructor whether there is anything to end.
  bool deflater_ready = false;
  z_stream inflater{};
  bool inflater_ready = false;

  // Does not throw when an algorithm or the context cannot be had: the pointer stays null, and
  // check_ready reports it inside encrypt or decrypt, where it becomes a JWEError.
  Contexts() {
    // Fetched once: an implicit fetch on every call costs more than sealing
    // a small payload.
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    aes_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    cipher = EVP_CIPHER_CTX_new();
  }
  ~Contexts() {
    if (deflater_ready) deflateEnd(&deflater);
    if (inflater_ready) inflateEnd(&inflater);
    // The OpenSSL free functions accept null, so a partly failed constructor needs no special
    // case.
    EVP_CIPHER_CTX_free(cipher);
    EVP_CIPHER_free(aes_gcm);
    EVP_MD_free(sha256);
  }

  void check_ready() const {
    if (!sha256 || !aes_gcm || !cipher)
      throw std::runtime_error("SHA-256 or AES-256-GCM is not available from OpenSSL");
  }

  // Hashes the password straight into the caller's key, so that ContentKey's destructor wipes the
  // result. The key depends on nothing but the password, which is how the opening side arrives at
  // the same one.
  void derive_key(std::string_view password, ContentKey& key) {
    unsigned int size = 0;
    if (EVP_Digest(password.data(), password.size(), key.bytes, &size, sha256, nullptr) != 1 ||
        size != kKeySize)
      throw std::runtime_error(openssl_reason("SHA-256"));
  }
};

JWEUtility::JWEUtility() : ctx_(std::make_unique<Contexts>()) {}
// Defined here because unique_ptr needs the complete Contexts type to destroy it, and the header
// only declares that type.
JWEUtility::~JWEUtility() = default;

// Compression has to come before encryption, since ciphertext has no redundancy left to squeeze
// out. The compressed bytes and the ciphertext share buffer_, which grows to the largest payload
// seen and is not shrunk here.
std::string JWEUtility::encrypt(std::string_view payload,
                                std::optional<std::string_view> password) {
  try {
    if (!password) throw std::runtime_error("no password given");
    // zlib and EVP count in int-sized lengths.
    if (payload.size() > kMaxPayload) throw std::runtime_error("the payload is too large");
    Contexts& c = *ctx_;
    c.check_ready();
    ContentKey key;
    c.derive_key(*password, key);

    // Raw DEFLATE (no zlib header or checksum) into the reusable buffer.
    z_stream& z = c.deflater;
    if (!c.deflater_ready) {
      // The negative window size is what selects the raw format, with a 32 KiB window; decrypt
      // passes the same -15 to inflateInit2.
      if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate: cannot start the compressor");
      c.deflater_ready = true;
    } else if (deflateReset(&z) != Z_OK) {
      throw std::runtime_error("deflate: cannot reset the compressor");
    }
    // Asked after the stream is set up, because the bound depends on its settings. With this much
    // room a single deflate call with Z_FINISH can complete, so a result other than Z_STREAM_END
    // is an error, not a request for more space.
    const uLong bound = deflateBound(&z, static_cast<uLong>(payload.size()));
    if (buffer_.size() < bound) buffer_.resize(bound);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = buffer_.data();
    z.avail_out = static_cast<uInt>(bound);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
      throw std::runtime_error(std::string("deflate: ") + (z.msg ? z.msg : "incomplete output"));
    // Counted from bound, not from buffer_.size(), which may be larger after an earlier call: a
    // bound of 100 with 60 bytes left means 40 were written.
    const std::size_t size = bound - z.avail_out;

    // GCM breaks down when an IV repeats under one key, and the same password gives the same key,
    // so the IV is drawn anew for every token.
    unsigned char iv[kIvSize];
    if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error(openssl_reason("random IV"));

    // AES-256-GCM in place over the compressed bytes; the AAD is the ASCII
    // text of the header part.
    unsigned char tag[kTagSize];
    int len = 0, tail = 0;
    // The order is fixed: key and IV, then the AAD (the update with a null output), then the data,
    // then the final step, after which the tag can be read. The AAD call also sets len, but the
    // data call overwrites it. GCM adds no padding, so the ciphertext is as long as its input.
    if (EVP_EncryptInit_ex2(c.cipher, c.aes_gcm, key.bytes, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(c.cipher, nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kHeaderPart.data()),
                          static_cast<int>(kHeaderPart.size())) != 1 ||
        EVP_EncryptUpdate(c.cipher, buffer_.data(), &len, buffer_.data(), static_cast<int>(size)) !=
            1 ||
        EVP_EncryptFinal_ex(c.cipher, buffer_.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.cipher, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1)
      throw std::runtime_error(openssl_reason("AES-256-GCM"));

    std::string token;
    // The exact final length, because the parts are written through a raw pointer: 55 + 4 + 16 +
    // 22 = 97 characters plus the ciphertext. 40 compressed bytes take 54 characters, so that
    // token has 151.
    token.resize(kHeaderPart.size() + 4 + encoded_size(kIvSize) + encoded_size(size) +
                 encoded_size(kTagSize));
    char* out = token.data();
    std::memcpy(out, kHeaderPart.data(), kHeaderPart.size());
    out += kHeaderPart.size();
    *out++ = '.';
    *out++ = '.';  // no encrypted key with "dir"
    out = encode_to(iv, kIvSize, out);
    *out++ = '.';
    out = encode_to(buffer_.data(), size, out);
    *out++ = '.';
    encode_to(tag, kTagSize, out);
    return token;
  } catch (const std::exception& e) {
    throw JWEError(std::string("Encryption failed: ") + e.what());
  }
}

// The header has to be read before anything is authenticated, since it says how to open the token;
// its text is covered later as AAD. The plaintext in buffer_ counts as unverified until the final
// step succeeds, and nothing reads it before then.
nlohmann::json JWEUtility::decrypt(std::string_view token,
                                   std::optional<std::string_view> password) {
  try {
    if (!password) throw std::runtime_error("no password given");
    Contexts& c = *ctx_;
    c.check_ready();

    std::string_view parts[5];
    std::size_t count = 0, start = 0;
    // Runs one step past the end so that the last part is closed like the others. A sixth part
    // sets count to 6 and stops, so too many and too few parts fail the same test; an empty token
    // yields one empty part.
    for (std::size_t i = 0; i <= token.size(); ++i) {
      if (i == token.size() || token[i] == '.') {
        if (count == 5) {
          count = 6;
          break;
        }
        parts[count++] = token.substr(start, i - start);
        start = i + 1;
      }
    }
    if (count != 5) throw std::runtime_error("a compact token has five parts joined by \".\"");
    // Dividing first keeps the product from overflowing. The limit also keeps the later casts of
    // the size to int in range.
    if (parts[3].size() / 4 * 3 > kMaxPayload) throw std::runtime_error("the token is too large");

    // The protected header: only what these tokens use is accepted.
    std::string header_text(parts[0].size() * 3 / 4, '\0');
    header_text.resize(
        decode_to(parts[0], reinterpret_cast<unsigned char*>(header_text.data()), "the header"));
    const auto header = nlohmann::json::parse(header_text);
    if (!header.is_object()) throw std::runtime_error("the header is not a JSON object");
    // Returns a pointer so that an absent member can be told from a wrong one. Comparing a value
    // of another JSON type with a string is simply unequal and does not throw.
    const auto member = [&](const char* name) -> const nlohmann::json* {
      const auto it = header.find(name);
      return it == header.end() ? nullptr : &*it;
    };
    const auto* alg = member("alg");
    const auto* enc = member("enc");
    const auto* zip = member("zip");
    if (!alg || *alg != "dir") throw std::runtime_error("the header's \"alg\" is not \"dir\"");
    if (!enc || *enc != "A256GCM")
      throw std::runtime_error("the header's \"enc\" is not \"A256GCM\"");
    if (zip && *zip != "DEF") throw std::runtime_error("the header's \"zip\" is not \"DEF\"");
    // A recipient must refuse critical extensions it does not understand, and none are implemented
    // here.
    if (member("crit")) throw std::runtime_error("the header names critical extensions");
    if (!parts[1].empty()) throw std::runtime_error("the encrypted key must be empty with \"dir\"");

    unsigned char iv[kIvSize + 3], tag[kTagSize + 3];
    // The length test must stay in front of decode_to, which has no bound of its own: 16
    // characters decode to at most 12 bytes, and the tag's 22 to at most 16.
    if (parts[2].size() > encoded_size(kIvSize) ||
        decode_to(parts[2], iv, "the initialisation vector") != kIvSize)
      throw std::runtime_error("the initialisation vector is not 96 bits");
    if (parts[4].size() > encoded_size(kTagSize) ||
        decode_to(parts[4], tag, "the authentication tag") != kTagSize)
      throw std::runtime_error("the authentication tag is not 128 bits");
    // The extra byte keeps the buffer non-empty even when the ciphertext part is empty.
    const std::size_t room = parts[3].size() * 3 / 4 + 1;
    if (buffer_.size() < room) buffer_.resize(room);
    const std::size_t size = decode_to(parts[3], buffer_.data(), "the ciphertext");

    ContentKey key;
    c.derive_key(*password, key);
    int len = 0, tail = 0;
    // The AAD is the header part as received, not kHeaderPart, so a token whose header is spelled
    // or ordered differently still verifies. The expected tag must be set before the final step.
    if (EVP_DecryptInit_ex2(c.cipher, c.aes_gcm, key.bytes, iv, nullptr) != 1 ||
        EVP_DecryptUpdate(c.cipher, nullptr, &len,
                          reinterpret_cast<const unsigned char*>(parts[0].data()),
                          static_cast<int>(parts[0].size())) != 1 ||
        EVP_DecryptUpdate(c.cipher, buffer_.data(), &len, buffer_.data(), static_cast<int>(size)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(c.cipher, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
      throw std::runtime_error(openssl_reason("AES-256-GCM"));
    // This is where the tag is compared. The queue is cleared so that the mismatch does not turn
    // up as the reason for a later failure.
    if (EVP_DecryptFinal_ex(c.cipher, buffer_.data() + len, &tail) != 1) {
      ERR_clear_error();
      throw std::runtime_error(
          "the authentication tag does not match (another password or an altered token)");
    }
    const std::size_t plain_size = static_cast<std::size_t>(len + tail);

    // Without "zip" the decrypted bytes are the JSON text itself.
    if (!zip) return nlohmann::json::parse(buffer_.begin(), buffer_.begin() + plain_size);

    // One raw DEFLATE stream, whole, and nothing after it.
    z_stream& z = c.inflater;
    if (!c.inflater_ready) {
      if (inflateInit2(&z, -15) != Z_OK)
        throw std::runtime_error("inflate: cannot start the decompressor");
      c.inflater_ready = true;
    } else if (inflateReset(&z) != Z_OK) {
      throw std::runtime_error("inflate: cannot reset the decompressor");
    }
    z.next_in = buffer_.data();
    z.avail_in = static_cast<uInt>(plain_size);
    // A first guess of four times the compressed size: 300 bytes start with room for 1200, which
    // then doubles to 2400 and 4800 as needed.
    text_.resize(std::max<std::size_t>(plain_size * 4, 1024));
    std::size_t produced = 0;
    for (;;) {
      // resize may move the text, so next_out is computed again from produced in every round.
      if (produced == text_.size()) text_.resize(text_.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(text_.data() + produced);
      z.avail_out = static_cast<uInt>(text_.size() - produced);
      const int rc = inflate(&z, Z_NO_FLUSH);
      produced = text_.size() - z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // Z_BUF_ERROR means that inflate could make no progress. With output room left, the input
      // ended before the stream did; with none left, the next round doubles the room.
      if (rc == Z_BUF_ERROR && z.avail_out != 0)
        throw std::runtime_error("the compressed payload is cut short");
      if (rc != Z_BUF_ERROR)
        throw std::runtime_error(std::string("inflate: ") + (z.msg ? z.msg : "invalid data"));
    }
    if (z.avail_in != 0) throw std::runtime_error("data follows the compressed payload");
    // A complete stream can hold zero bytes; that gets its own message instead of a JSON parse
    // error.
    if (produced == 0) throw std::runtime_error("Failed to decompress payload");
    return nlohmann::json::parse(text_.begin(), text_.begin() + produced);
  } catch (const std::exception& e) {
    throw JWEError(std::string("Decryption failed: ") + e.what());
  }
}

// Lets the kernel choose the source address for an outside destination and reads it back from the
// socket. Failures return the kLocalIpUnknown text rather than throwing.
std::string get_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(kLocalIpUnknown);
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Connecting a datagram socket sends nothing: it only picks the route.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // The port and address serve only the route lookup; nothing has to answer there.
  remote.sin_port = htons(80);
  remote.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return std::string(kLocalIpUnknown);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET)
    return std::string(kLocalIpUnknown);
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return std::string(kLocalIpUnknown);
  return text;
}

}  // namespace velkor
