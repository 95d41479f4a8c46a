// Numbers written as text into payloads, printed lines and stored records:
// the shortest decimal that reads back as the same double, so a value
// survives a write and a read unchanged. Pure functions, thread-safe.
#pragma once

#include <string>

namespace velkor {

// Positional form with ".0" after a whole value ("3.0", "0.001", "-2.5") for
// magnitudes from 0.0001 up to but excluding 1e16; outside that range the
// exponent form with a signed exponent of at least two digits ("1e-05",
// "1.5e+16"). Zero is "0.0" or "-0.0"; the non-finite values are "inf",
// "-inf" and "nan".
std::string number_text(double value);

}  // namespace velkor
