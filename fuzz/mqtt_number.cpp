// An MQTT sensor payload: the reading a collector takes from it
// (parse_reading), and the number text every reading is printed and stored
// as, which must read back as the same double.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/number_text.h"
#include "field/sensor_collectors.h"
#include "fuzz_input.h"

namespace {

void check_round_trip(double value) {
  std::string text = velkor::number_text(value);
  if (std::isnan(value)) {
    if (text != "nan") std::abort();
    return;
  }
  char* end = nullptr;
  double back = std::strtod(text.c_str(), &end);
  if (*end != '\0' || std::memcmp(&back, &value, sizeof back) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes as a double: every bit pattern, subnormals and
  // negative zero included.
  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    check_round_trip(raw);
  }
  try {
    double reading = velkor::field::parse_reading(velkor::fuzz::as_text(data, size));
    if (!std::isfinite(reading)) std::abort();  // never a reading a series can store
    check_round_trip(reading);
  } catch (const velkor::field::ReadingError&) {
  }
  return 0;
}
