/*
 * Builds the message/data/error envelope and turns it into an HTTP response. The status code
 * travels only as the response's status and is not written into the body.
 */
#include "http/api_response.h"

#include <stdexcept>

namespace velkor::web {
namespace {

// An exception_ptr can be inspected only by rethrowing it. Something thrown that is not a
// std::exception has no text, so it gets a fixed one.
std::optional<std::string> message_of(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

ApiResponse::ApiResponse(std::optional<std::string> message, unsigned status_code,
                         nlohmann::json data, std::optional<std::string> error)
    : message_(std::move(message)),
      status_code_(status_code),
      data_(std::move(data)),
      error_(std::move(error)) {
  // Tests the member, since the parameter has already been moved from. Bare numbers and booleans
  // are refused.
  if (!(data_.is_null() || data_.is_object() || data_.is_array() || data_.is_string()))
    throw std::invalid_argument("ApiResponse data must be an object, an array, a text or null");
}

nlohmann::json ApiResponse::to_dict() const {
  nlohmann::json out = nlohmann::json::object();
  // The keys are written even without a value, as null, so clients can rely on all three.
  out["message"] = message_ ? nlohmann::json(*message_) : nlohmann::json(nullptr);
  out["data"] = data_;
  out["error"] = error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr);
  return out;
}

Response ApiResponse::to_json() const {
  return Response::json(to_dict(), status_code_);
}

InternalServerErrorResponse::InternalServerErrorResponse(std::exception_ptr failure,
                                                         nlohmann::json data)
    : ApiResponse("INTERNAL_SERVER_ERROR", 500, std::move(data), message_of(failure)) {}

}  // namespace velkor::web
