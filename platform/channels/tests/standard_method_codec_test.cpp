/*
 * Tests that calls and answers round-trip exactly through the codec, keeping the CBOR kind of
 * every argument, and that malformed input of several shapes is refused rather than partly read.
 */
#include "vorn/channels/standard_method_codec.h"

#include <gtest/gtest.h>

#include <limits>

#include <QCborArray>
#include <QCborMap>

namespace vorn::channels {
namespace {

TEST(StandardMethodCodec, CallsKeepTheKindsOfTheirArguments) {
  QCborMap mixed_keys;
  mixed_keys.insert(QStringLiteral("key"), QStringLiteral("secure_id"));
  mixed_keys.insert(7, QStringLiteral("an integer key stays an integer key"));
  // The cases cover both qint64 extremes, a double with an integral value, text outside the basic
  // plane, bytes containing zero, a map with both text and integer keys, and an array mixing empty
  // text, an integer and a boolean.
  const QCborValue cases[] = {
      QCborValue(QCborValue::Null),
      QCborValue(true),
      QCborValue(std::numeric_limits<qint64>::min()),
      QCborValue(std::numeric_limits<qint64>::max()),
      QCborValue(300.0),
      QCborValue(QStringLiteral("含中文 and \U0001F600")),
      QCborValue(QByteArray("\x00\xff", 2)),
      QCborValue(mixed_keys),
      QCborValue(QCborArray{QStringLiteral("8.8.8.8"), QStringLiteral(""), 1, false}),
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.toDiagnosticNotation().toStdString());
    auto decoded = decode_method_call(encode_method_call({QStringLiteral("startVpn"), args}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->method, QStringLiteral("startVpn"));
    EXPECT_EQ(decoded->arguments, args);
    // The kind is checked on its own as well as by equality, so 300.0 must come back as a double.
    EXPECT_EQ(decoded->arguments.type(), args.type());
  }
}

TEST(StandardMethodCodec, AnswersRoundTrip) {
  const MethodResponse cases[] = {
      MethodResponse::success(),
      MethodResponse::success(QCborValue(true)),
      MethodResponse::success(QCborValue(QStringLiteral("value"))),
      MethodResponse::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected key and service")),
      MethodResponse::error(QStringLiteral("X"), QString(), QCborValue(QCborArray{1, 2})),
      MethodResponse::not_implemented(),
  };
  // Covers every response kind, including an error with empty message text and array details.
  for (const auto& response : cases) {
    auto decoded = decode_response(encode_response(response));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, response);
  }
  // Not-implemented must encode as no bytes, the form decode_response maps back to it.
  EXPECT_TRUE(encode_response(MethodResponse::not_implemented()).isEmpty());
}

TEST(StandardMethodCodec, RejectsMalformedMessages) {
  // The cases are bytes that are not valid CBOR, a non-array, a method that is not text, a
  // one-element array, one extra byte after a valid item, and an item cut one byte short.
  const QByteArray garbage[] = {
      QByteArray("\xff\xff", 2),
      QCborValue(QStringLiteral("no array")).toCbor(),
      QCborValue(QCborArray{1, QCborValue(QCborValue::Null)}).toCbor(),       // method not a text
      QCborValue(QCborArray{QStringLiteral("m")}).toCbor(),                    // no arguments
      QCborValue(QCborArray{QStringLiteral("m"), 1}).toCbor() + QByteArray(1, '\x00'),  // trailing
      QCborValue(QCborArray{QStringLiteral("m"), 1}).toCbor().chopped(1),               // truncated
  };
  for (const auto& bytes : garbage) {
    EXPECT_FALSE(decode_method_call(bytes)) << bytes.toHex().toStdString();
  }
  // The single byte 0x01 is a valid CBOR integer but not an array. The other cases are an unknown
  // tag 2, a success with no value, and an error whose code is a number.
  const QByteArray bad_answers[] = {
      QByteArray("\x01", 1),
      QCborValue(QCborArray{2, 1}).toCbor(),
      QCborValue(QCborArray{0}).toCbor(),
      QCborValue(QCborArray{1, 5, QStringLiteral("m"), QCborValue(QCborValue::Null)}).toCbor(),
  };
  for (const auto& bytes : bad_answers) {
    EXPECT_FALSE(decode_response(bytes)) << bytes.toHex().toStdString();
  }
}

}  // namespace
}  // namespace vorn::channels
