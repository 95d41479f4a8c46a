/*
 * Builds the key, signature and encrypted text for btminer's control commands on top of OpenSSL's
 * EVP functions. A password and salt go through md5-crypt, whose hash part serves as the key; the
 * key and the token time go through it again to give the signature. The key's sha256 then drives
 * AES over NUL-padded text, with base64 outermost. Decryption reverses these steps and gives none
 * when the text cannot be whole blocks. No state is shared between calls, as each one creates its
 * own contexts.
 */
#include "miners/drivers/whatsminer_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace velkor::miners {

namespace {

using Digest = std::array<unsigned char, 16>;

// These deleters let unique_ptr release the OpenSSL contexts on every exit, including the throwing
// ones.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Computes one digest: construct, chain add calls, then finish once. A new digest needs a new
// object, which is why md5_crypt makes one per round.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
      throw std::runtime_error("md5 is not available");
  }
  Md5& add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    return *this;
  }
  // Feeds the first n bytes of a digest; n must not exceed 16, the size of the array.
  Md5& add(const Digest& d, std::size_t n = 16) {
    EVP_DigestUpdate(ctx_.get(), d.data(), n);
    return *this;
  }
  Digest finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// md5-crypt has its own alphabet and order, so base64_encode cannot be used for its hash.
constexpr const char* kItoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Writes n characters of six bits each, lowest bits first. With value 200 and n 2, 200 & 63 is 8,
// giving '6', and 200 >> 6 is 3, giving '1', so the output is "61".
void to64(std::string& out, unsigned long value, int n) {
  while (n-- > 0) {
    out.push_back(kItoa64[value & 0x3f]);
    value >>= 6;
  }
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string aes_ecb(std::string_view key, std::string_view input, bool encrypt) {
  // Hashing brings a key of any length to the 32 bytes AES-256 needs.
  auto cipher_key = sha256(key);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, cipher_key.data(), nullptr,
                                encrypt ? 1 : 0) != 1)
    throw std::runtime_error("aes-256-ecb is not available");
  // OpenSSL's own padding is turned off because the text is padded with NULs. Left on, it would
  // add bytes when encrypting and reject NUL padding when decrypting. Input must therefore be
  // whole 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(input.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(input.data()),
                   static_cast<int>(input.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::string md5_crypt(std::string_view password, std::string_view salt) {
  constexpr std::string_view kMagic = "$1$";
  if (salt.substr(0, 3) == kMagic) salt.remove_prefix(3);
  // Without a '$' find gives npos, so min picks 8; substr also accepts a shorter salt.
  salt = salt.substr(0, std::min(salt.find('$'), std::size_t{8}));

  Digest alt = Md5().add(password).add(salt).add(password).finish();
  Md5 ctx;
  ctx.add(password).add(kMagic).add(salt);
  // Adds as many bytes of alt as the password has, repeating it: 20 characters take 16 bytes and
  // then 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
    ctx.add(alt, std::min<std::size_t>(left, 16));
  // The algorithm's odd step: a NUL for each set bit of the length, else the
  // password's first character (a NUL for an empty password).
  const char first = password.empty() ? '\0' : password[0];
  // Length 5, binary 101, adds a NUL, the first character and a NUL. The view's explicit length
  // matters, since "\0" alone would be measured as empty.
  for (std::size_t i = password.size(); i != 0; i >>= 1)
    ctx.add((i & 1) ? std::string_view("\0", 1) : std::string_view(&first, 1));
  Digest final = ctx.finish();

  // The order of the inputs changes with the round number and must stay exact for the hash to
  // match. Round 0 hashes final, password; round 1 hashes password, salt, password, final.
  for (int i = 0; i < 1000; ++i) {
    Md5 round;
    if (i & 1)
      round.add(password);
    else
      round.add(final);
    if (i % 3) round.add(salt);
    if (i % 7) round.add(password);
    if (i & 1)
      round.add(final);
    else
      round.add(password);
    final = round.finish();
  }

  std::string out = std::string(kMagic) + std::string(salt) + "$";
  auto b = [&](int i) { return static_cast<unsigned long>(final[i]); };
  // The digest bytes are written in md5-crypt's shuffled order. Five groups of three bytes give
  // four characters each, and byte 11 alone gives two: 22 in all.
  to64(out, (b(0) << 16) | (b(6) << 8) | b(12), 4);
  to64(out, (b(1) << 16) | (b(7) << 8) | b(13), 4);
  to64(out, (b(2) << 16) | (b(8) << 8) | b(14), 4);
  to64(out, (b(3) << 16) | (b(9) << 8) | b(15), 4);
  to64(out, (b(4) << 16) | (b(10) << 8) | b(5), 4);
  to64(out, b(11), 2);
  return out;
}

std::string md5_crypt_hash(std::string_view password, std::string_view salt) {
  std::string full = md5_crypt(password, salt);
  // The last '$' is always the one before the hash, because the hash alphabet has no '$'.
  return full.substr(full.rfind('$') + 1);
}

std::string whatsminer_key(std::string_view password, std::string_view salt) {
  return md5_crypt_hash(password, salt);
}

std::string whatsminer_sign(std::string_view key, std::string_view time, std::string_view newsalt) {
  // A time of "12345678" contributes "5678"; one of four characters or fewer is used whole.
  std::string_view tail = time.size() > 4 ? time.substr(time.size() - 4) : time;
  std::string text(key);
  text.append(tail);
  return md5_crypt_hash(text, newsalt);
}

std::string whatsminer_encrypt(std::string_view key, std::string_view plain) {
  std::string padded(plain);
  // 20 bytes get 12 NULs; 32 bytes get none, thanks to the outer modulo.
  padded.append((16 - padded.size() % 16) % 16, '\0');
  return base64_encode(aes_ecb(key, padded, true));
}

std::optional<std::string> whatsminer_decrypt(std::string_view key, std::string_view text) {
  auto bytes = base64_decode(text);
  // The cipher works on whole blocks only, so an empty or uneven length is refused before
  // decrypting.
  if (!bytes || bytes->empty() || bytes->size() % 16 != 0) return std::nullopt;
  std::string plain = aes_ecb(key, *bytes, false);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  return plain;
}

std::string base64_encode(std::string_view bytes) {
  // 16 bytes encode to 24 characters; the extra byte is for the NUL EVP_EncodeBlock writes, and
  // the resize removes it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // 24 characters ending in "==" decode to 18 counted bytes, less 2 for padding: 16.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace velkor::miners
