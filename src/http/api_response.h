// The response envelope of the envelope-form route groups: message, status
// code, data and error, written as {"message", "data", "error"}.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/message.h"

namespace velkor::web {

class ApiResponse {
 public:
  // Throws std::invalid_argument when data is not an object, an array, a
  // text or null.
  ApiResponse(std::optional<std::string> message, unsigned status_code, nlohmann::json data,
              std::optional<std::string> error);
  virtual ~ApiResponse() = default;

  const std::optional<std::string>& message() const { return message_; }
  unsigned status_code() const { return status_code_; }
  const nlohmann::json& data() const { return data_; }
  const std::optional<std::string>& error() const { return error_; }

  nlohmann::json to_dict() const;
  Response to_json() const;

 private:
  std::optional<std::string> message_;
  unsigned status_code_;
  nlohmann::json data_;
  std::optional<std::string> error_;
};

class SuccessResponse : public ApiResponse {
 public:
  explicit SuccessResponse(nlohmann::json data = nullptr, unsigned status_code = 200)
      : ApiResponse("OK", status_code, std::move(data), std::nullopt) {}
};

class BadRequestResponse : public ApiResponse {
 public:
  explicit BadRequestResponse(std::string message = "BAD_REQUEST",
                              std::optional<std::string> error = std::nullopt,
                              nlohmann::json data = nullptr)
      : ApiResponse(std::move(message), 400, std::move(data), std::move(error)) {}
};

class InternalServerErrorResponse : public ApiResponse {
 public:
  // The error is the failure's own message, or null without a failure.
  explicit InternalServerErrorResponse(std::exception_ptr failure = nullptr,
                                       nlohmann::json data = nullptr);
  explicit InternalServerErrorResponse(const std::exception& failure, nlohmann::json data = nullptr)
      : ApiResponse("INTERNAL_SERVER_ERROR", 500, std::move(data), std::string(failure.what())) {}
};

}  // namespace velkor::web
