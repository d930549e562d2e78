// A call on a method channel and the three answers it can get: a result, an error with a
// code and a message, or "not implemented" (no handler knows the method or the channel).
#pragma once

#include <QCborValue>
#include <QString>

namespace vorn::channels {

struct MethodCall {
  QString method;
  // Null when the caller passed no arguments.
  QCborValue arguments{QCborValue::Null};
};

class MethodResponse {
 public:
  enum class Kind { kSuccess, kError, kNotImplemented };

  static MethodResponse success(QCborValue value = QCborValue(QCborValue::Null));
  static MethodResponse error(QString code, QString message,
                              QCborValue details = QCborValue(QCborValue::Null));
  static MethodResponse not_implemented();

  Kind kind() const { return kind_; }
  bool is_success() const { return kind_ == Kind::kSuccess; }
  bool is_error() const { return kind_ == Kind::kError; }
  bool is_not_implemented() const { return kind_ == Kind::kNotImplemented; }

  // The result of a success.
  const QCborValue& value() const { return value_; }
  // The parts of an error.
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  const QCborValue& details() const { return value_; }

  friend bool operator==(const MethodResponse& a, const MethodResponse& b);

 private:
  MethodResponse(Kind kind, QCborValue value, QString code, QString message);

  Kind kind_;
  QCborValue value_;
  QString code_;
  QString message_;
};

}  // namespace vorn::channels
