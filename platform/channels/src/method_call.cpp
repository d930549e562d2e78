/*
 * Builds all three kinds of MethodResponse through one private constructor. value_ holds a
 * success's result or an error's details, which is why value() and details() read the same field.
 */
#include "vorn/channels/method_call.h"

namespace vorn::channels {

MethodResponse::MethodResponse(Kind kind, QCborValue value, QString code, QString message)
    : kind_(kind), value_(std::move(value)), code_(std::move(code)), message_(std::move(message)) {}

MethodResponse MethodResponse::success(QCborValue value) {
  return MethodResponse(Kind::kSuccess, std::move(value), {}, {});
}

MethodResponse MethodResponse::error(QString code, QString message, QCborValue details) {
  return MethodResponse(Kind::kError, std::move(details), std::move(code), std::move(message));
}

MethodResponse MethodResponse::not_implemented() {
  return MethodResponse(Kind::kNotImplemented, QCborValue(QCborValue::Null), {}, {});
}

// All four fields are compared, so two errors that differ only in their details are unequal. Any
// two "not implemented" responses are always equal, because each carries null and empty texts.
bool operator==(const MethodResponse& a, const MethodResponse& b) {
  return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_ &&
         a.value_ == b.value_;
}

}  // namespace vorn::channels
