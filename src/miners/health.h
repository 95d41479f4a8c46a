// The health rules every stored miner record is judged by: the faults of a
// reading (code, message, level) and the status derived from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miners/model.h"

namespace velkor::miners {

enum class ErrorLevel { ERROR, WARNING };
const char* level_value(ErrorLevel level);  // "error", "warning"

enum class ErrorCode {
  HASHRATE_ZERO,
  HASHRATE_MAX_LOW,
  HASHRATE_LOW,
  HASHBOARDS_MISSING,
  CHIPS_MISSING,
  POOLS_EMPTY,
  MAC_MISSING,
  WATTAGE_OVER_LIMIT,
  FANS_MISSING,
  FIRMWARE_MISSING,
  IP_MISSING,
};

const char* code_value(ErrorCode code);  // the member's name as text
std::optional<ErrorCode> code_from_value(std::string_view value);
const char* error_message(ErrorCode code);
ErrorLevel error_severity(ErrorCode code);

struct ErrorInfo {
  std::optional<ErrorCode> code;
  std::string message;
  ErrorLevel level;
  bool operator==(const ErrorInfo&) const = default;
};

// The record's form of a finding.
ErrorData to_error_data(const ErrorInfo& finding);

class MinerStatusAnalyzer {
 public:
  explicit MinerStatusAnalyzer(const MinerDataModel& record);

  // Runs the rules, replacing the findings, and returns the status.
  MinerStatus status();
  // The findings of the last status() (which runs first if it has not).
  const std::vector<ErrorInfo>& errors();

 private:
  void add(ErrorCode code);
  bool asleep() const;

  const MinerDataModel& record_;
  double hr_;
  double exp_;
  std::vector<ErrorInfo> findings_;
  bool computed_ = false;
};

}  // namespace velkor::miners
