/*
 * Judges a miner record by fixed rules and derives its status from what they find. One table holds
 * the text, message and level of each code, and the lookups and the analyzer all read from it. The
 * analyzer gathers findings as status runs; errors returns them, running status first if needed.
 * Faults reported by the miner itself join the same list.
 */
#include "miners/health.h"

#include <array>

namespace velkor::miners {
namespace {

struct CodeInfo {
  ErrorCode code;
  const char* value;
  const char* message;
  ErrorLevel level;
};

// Indexed directly by the enum's value, so the rows must keep the order of ErrorCode. A new code
// needs a row at the same position and a larger array size.
constexpr std::array<CodeInfo, 11> kCodes{{
    {ErrorCode::HASHRATE_ZERO, "HASHRATE_ZERO", "Hashrate нулевой", ErrorLevel::ERROR},
    {ErrorCode::HASHRATE_MAX_LOW, "HASHRATE_MAX_LOW", "Hashrate менее 50% от ожидаемого",
     ErrorLevel::ERROR},
    {ErrorCode::HASHRATE_LOW, "HASHRATE_LOW", "Hashrate менее 80% от ожидаемого",
     ErrorLevel::WARNING},
    {ErrorCode::HASHBOARDS_MISSING, "HASHBOARDS_MISSING", "Hashboards меньше ожидаемого",
     ErrorLevel::ERROR},
    {ErrorCode::CHIPS_MISSING, "CHIPS_MISSING", "Чипов меньше ожидаемого", ErrorLevel::ERROR},
    {ErrorCode::POOLS_EMPTY, "POOLS_EMPTY", "Пулы не настроены (должен быть хотя бы 1)",
     ErrorLevel::ERROR},
    {ErrorCode::MAC_MISSING, "MAC_MISSING", "MAC-адрес не получен", ErrorLevel::ERROR},
    {ErrorCode::WATTAGE_OVER_LIMIT, "WATTAGE_OVER_LIMIT",
     "Потребляемая мощность выше установленного лимита", ErrorLevel::WARNING},
    {ErrorCode::FANS_MISSING, "FANS_MISSING", "Вентиляторов меньше ожидаемого", ErrorLevel::ERROR},
    {ErrorCode::FIRMWARE_MISSING, "FIRMWARE_MISSING", "Версия прошивки не получена",
     ErrorLevel::ERROR},
    {ErrorCode::IP_MISSING, "IP_MISSING", "IP-адрес не указан", ErrorLevel::ERROR},
}};

const CodeInfo& info(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)];
}

bool empty(const std::optional<std::string>& text) {
  return !text || text->empty();
}

}  // namespace

const char* level_value(ErrorLevel level) {
  return level == ErrorLevel::ERROR ? "error" : "warning";
}
const char* code_value(ErrorCode code) {
  return info(code).value;
}
const char* error_message(ErrorCode code) {
  return info(code).message;
}
ErrorLevel error_severity(ErrorCode code) {
  return info(code).level;
}

// Matches the exact text of a code; an unknown text gives none, which status relies on for the
// miner's own codes.
std::optional<ErrorCode> code_from_value(std::string_view value) {
  for (const auto& c : kCodes)
    if (value == c.value) return c.code;
  return std::nullopt;
}

ErrorData to_error_data(const ErrorInfo& finding) {
  ErrorData d;
  d.error_message = finding.message;
  // A finding without one of our codes keeps its message and level, and its error_code is not set.
  if (finding.code) d.error_code = code_value(*finding.code);
  d.error_severity = level_value(finding.level);
  return d;
}

// Keeps a reference, so the record must outlive the analyzer. The two hashrates are copied here,
// with a missing one taken as 0; later changes to them in the record are not seen.
MinerStatusAnalyzer::MinerStatusAnalyzer(const MinerDataModel& record)
    : record_(record),
      hr_(record.hashrate.value_or(0.0)),
      exp_(record.expected_hashrate.value_or(0.0)) {}

bool MinerStatusAnalyzer::asleep() const {
  return record_.is_sleep.value_or(false);
}

void MinerStatusAnalyzer::add(ErrorCode code) {
  findings_.push_back({code, error_message(code), error_severity(code)});
}

MinerStatus MinerStatusAnalyzer::status() {
  findings_.clear();
  computed_ = true;
  // An offline record is not judged at all, so its findings stay empty.
  if (record_.status == MinerStatus::OFFLINE) return MinerStatus::OFFLINE;

  // Error rules.
  for (const auto& fault : record_.errors) {
    // A code of the miner's own that names none of ours is kept as no code
    // rather than failing the whole judgement.
    std::optional<ErrorCode> code;
    if (fault.error_code) code = code_from_value(*fault.error_code);
    findings_.push_back({code, fault.error_message, ErrorLevel::ERROR});
  }
  // With 100 expected, 0 gives HASHRATE_ZERO and 45 gives HASHRATE_MAX_LOW; exactly 50 gives
  // neither. Sleeping miners skip both rules.
  if (hr_ == 0.0 && !asleep())
    add(ErrorCode::HASHRATE_ZERO);
  else if (exp_ > 0.0 && hr_ < exp_ * 0.5 && !asleep())
    add(ErrorCode::HASHRATE_MAX_LOW);
  // An expected figure that is missing or 0 means unknown and raises nothing; 3 expected with 2
  // present is a finding.
  auto below = [](const std::optional<std::int64_t>& expected, std::int64_t have) {
    return expected && *expected != 0 && have < *expected;
  };
  if (below(record_.expected_hashboards, static_cast<std::int64_t>(record_.hashboards.size())))
    add(ErrorCode::HASHBOARDS_MISSING);
  // A missing chip total counts as 0, so it raises the finding whenever an expected count is
  // known.
  if (below(record_.expected_chips, record_.total_chips.value_or(0))) add(ErrorCode::CHIPS_MISSING);
  if (record_.pools.empty()) add(ErrorCode::POOLS_EMPTY);
  if (empty(record_.mac)) add(ErrorCode::MAC_MISSING);
  if (below(record_.expected_fans, static_cast<std::int64_t>(record_.fans.size())))
    add(ErrorCode::FANS_MISSING);
  if (empty(record_.fw_ver)) add(ErrorCode::FIRMWARE_MISSING);
  if (record_.ip.empty()) add(ErrorCode::IP_MISSING);
  // Returns before the warning rule, so HASHRATE_LOW is never listed beside these findings for an
  // awake miner. A sleeping miner keeps its findings but is not given the error status.
  if (!findings_.empty() && !asleep()) return MinerStatus::ERROR;

  // Warning rule.
  std::size_t before = findings_.size();
  // With 100 expected, 70 is a warning and 80 is not. Rates under 50 have already returned as
  // errors.
  if (exp_ > 0.0 && hr_ < exp_ * 0.8 && !asleep()) add(ErrorCode::HASHRATE_LOW);
  if (findings_.size() > before && !asleep()) return MinerStatus::WARNING;

  // PROCESSING is carried over from the record and takes precedence over SLEEP.
  if (record_.status == MinerStatus::PROCESSING) return MinerStatus::PROCESSING;
  if (asleep()) return MinerStatus::SLEEP;
  return MinerStatus::STABLE;
}

const std::vector<ErrorInfo>& MinerStatusAnalyzer::errors() {
  if (!computed_) status();
  // The reference points at the analyzer's own list, which the next status() clears and refills.
  return findings_;
}

}  // namespace velkor::miners
