/*
 * Turns method calls and their answers into single CBOR items and back. A call is the array
 * [method, arguments]. A success answer is [0, value], an error answer is [1, code, message,
 * details], and a not-implemented answer is no bytes at all. Both decoders first pass through
 * read_one, which demands exactly one complete item. They then check the array's shape and return
 * a CodecError naming the expected form when it does not match.
 */
#include "vorn/channels/standard_method_codec.h"

#include <QCborArray>
#include <QCborStreamReader>

namespace vorn::channels {
namespace {

constexpr qint64 kSuccessTag = 0;
constexpr qint64 kErrorTag = 1;

// One complete CBOR item and nothing after it.
Result<QCborValue, CodecError> read_one(const QByteArray& bytes) {
  QCborStreamReader reader(bytes);
  QCborValue value = QCborValue::fromCbor(reader);
  if (reader.lastError() != QCborError::NoError) {
    return err(CodecError{reader.lastError().toString()});
  }
  // A well-formed item followed by extra bytes is refused. For example, a 5-byte item plus one
  // zero byte leaves the offset at 5 against a size of 6, even though the item itself parsed.
  if (reader.currentOffset() != bytes.size()) {
    return err(CodecError{QStringLiteral("trailing bytes after the message")});
  }
  return value;
}

}  // namespace

QByteArray encode_method_call(const MethodCall& call) {
  return QCborValue(QCborArray{call.method, call.arguments}).toCbor();
}

Result<MethodCall, CodecError> decode_method_call(const QByteArray& bytes) {
  auto value = read_one(bytes);
  if (!value) return err(std::move(value).error());
  // A non-array converts to an empty array, so the isArray test below is what tells a non-array
  // apart from an empty one.
  const QCborArray array = value->toArray();
  if (!value->isArray() || array.size() != 2 || !array[0].isString()) {
    return err(CodecError{QStringLiteral("a method call is [method, arguments]")});
  }
  // The arguments may be any CBOR value, null included, and keep their kind.
  return MethodCall{array[0].toString(), array[1]};
}

QByteArray encode_response(const MethodResponse& response) {
  switch (response.kind()) {
    case MethodResponse::Kind::kSuccess:
      return QCborValue(QCborArray{kSuccessTag, response.value()}).toCbor();
    case MethodResponse::Kind::kError:
      return QCborValue(
                 QCborArray{kErrorTag, response.code(), response.message(), response.details()})
          .toCbor();
    case MethodResponse::Kind::kNotImplemented:
      break;
  }
  // Not-implemented falls out of the switch as empty bytes, the one form decode_response maps back
  // to it.
  return {};
}

Result<MethodResponse, CodecError> decode_response(const QByteArray& bytes) {
  // Empty input is the not-implemented encoding, so it is answered here rather than parsed.
  if (bytes.isEmpty()) return MethodResponse::not_implemented();
  auto value = read_one(bytes);
  if (!value) return err(std::move(value).error());
  const QCborArray array = value->toArray();
  // The tag is compared as a CBOR value against the integer 0. The payload in array[1] may be of
  // any kind.
  if (value->isArray() && array.size() == 2 && array[0] == QCborValue(kSuccessTag)) {
    return MethodResponse::success(array[1]);
  }
  // Code and message must be text, while details in array[3] may be any value, null included.
  if (value->isArray() && array.size() == 4 && array[0] == QCborValue(kErrorTag) &&
      array[1].isString() && array[2].isString()) {
    return MethodResponse::error(array[1].toString(), array[2].toString(), array[3]);
  }
  return err(CodecError{QStringLiteral("an answer is [0, result] or [1, code, message, details]")});
}

}  // namespace vorn::channels
