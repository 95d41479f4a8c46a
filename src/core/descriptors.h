// Failures for want of a descriptor: the process's open-file limit (or the
// system's) reached. They are counted across the process, so that a caller
// can tell a miner that did not answer from a visit that never got a socket.
#pragma once

#include <cstdint>

#include "core/asio.h"

namespace velkor::descriptors {

// Whether the failure is a shortage of descriptors.
bool is_shortage(const boost::system::error_code& ec);
// Counts the failure when it is a shortage; answers whether it was.
bool note(const boost::system::error_code& ec);
// Shortages met so far in this process.
std::uint64_t shortages();
// The process's current (soft) limit of open files.
std::uint64_t limit();

}  // namespace velkor::descriptors
