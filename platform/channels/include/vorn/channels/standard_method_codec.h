// The channels' standard codec: method calls and answers as CBOR, so that maps, texts,
// integers, floating-point numbers, booleans, byte strings, lists and null keep their kinds
// (a map key that is not a text stays a non-text key, which handlers must be able to see).
//
//   call      [method, arguments]
//   success   [0, result]
//   error     [1, code, message, details]
//   not implemented: the empty message
#pragma once

#include <QByteArray>
#include <QString>

#include "vorn/channels/method_call.h"
#include "vorn/result.h"

namespace vorn::channels {

struct CodecError {
  QString what;
};

QByteArray encode_method_call(const MethodCall& call);
Result<MethodCall, CodecError> decode_method_call(const QByteArray& bytes);

QByteArray encode_response(const MethodResponse& response);
Result<MethodResponse, CodecError> decode_response(const QByteArray& bytes);

}  // namespace vorn::channels
