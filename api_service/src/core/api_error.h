// The error of the service's requests, with the texts the UI shows.
#pragma once

#include <string>
#include <utility>

namespace vorn::api {

class APIError {
 public:
  enum class Kind { kBusiness, kSerialization, kNetwork, kQuic, kRead, kTimeout };

  static APIError business(std::string text) { return {Kind::kBusiness, std::move(text)}; }
  static APIError serialization() { return {Kind::kSerialization, {}}; }
  static APIError network(std::string cause) { return {Kind::kNetwork, std::move(cause)}; }
  static APIError quic(std::string text) { return {Kind::kQuic, std::move(text)}; }
  static APIError read(std::string cause) { return {Kind::kRead, std::move(cause)}; }
  static APIError timeout() { return {Kind::kTimeout, {}}; }

  APIError() = default;
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "业务错误: <text>", "序列化错误", "网络错误: <cause>", "QUIC错误: <text>",
  // "读取错误: <cause>", "超时错误".
  std::string to_string() const;

 private:
  APIError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::kQuic;
  std::string detail_;
};

}  // namespace vorn::api
