// A miner web server's WWW-Authenticate value, answered with HTTP Digest
// (digest_authorization): quoted values with commas and escapes, missing
// or repeated parameters, any qop and algorithm. The answer goes into a
// request header, so it must never carry a line break the challenge did not.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "miners/web_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // challenge [\x1e user [\x1e password]]
  auto parts = velkor::fuzz::split_parts(velkor::fuzz::as_text(data, size), 3);
  std::string challenge(parts[0]);
  std::string user = parts.size() > 1 ? std::string(parts[1]) : "root";
  std::string password = parts.size() > 2 ? std::string(parts[2]) : "root";
  for (unsigned nc : {1u, 0xffffffffu}) {
    std::string answer = velkor::miners::digest_authorization(
        challenge, "GET", "/cgi-bin/get_system_info.cgi", user, password, "0a4f113b", nc);
    if (answer.rfind("Digest ", 0) != 0) std::abort();
    bool breaks_in = std::string_view(data ? reinterpret_cast<const char*>(data) : "", size)
                         .find_first_of("\r\n") != std::string_view::npos;
    if (!breaks_in && answer.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
