// The agent's version string, written in the supervisor's first log line.
#pragma once

namespace velkor {
inline constexpr const char* kVersion = "0.3.0-rc6.dev";
}
