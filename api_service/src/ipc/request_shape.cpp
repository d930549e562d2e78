#include "ipc/request_shape.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/utf8.h"
#include "vorn/wire/message_type.h"
#include "vorn/wire/wire_scan.h"

namespace vorn::api {

namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

// The payload member a request of `type` carries; 0 for a type that carries none (the
// local types without a payload, and types this service does not know, whose payload it
// could not read anyway).
int payload_of(int type) {
  switch (type) {
    case VPN_NODES: return PbMessage::kVpnNodesRequestFieldNumber;
    case CLIENT_CONFIG: return PbMessage::kClientConfigRequestFieldNumber;
    case USER_STATISTICS: return PbMessage::kUserStatisticsRequestFieldNumber;
    case CHAT_REGISTER: return PbMessage::kChatRegisterRequestFieldNumber;
    case CHAT_ROOMS: return PbMessage::kChatRoomsRequestFieldNumber;
    case CHAT_MESSAGES: return PbMessage::kChatMessagesRequestFieldNumber;
    case CHAT_SEND_MESSAGE: return PbMessage::kChatSendMessageRequestFieldNumber;
    case CHAT_PIN_MESSAGE: return PbMessage::kChatPinMessageRequestFieldNumber;
    case CHAT_DELETE_MESSAGE: return PbMessage::kChatDeleteMessageRequestFieldNumber;
    case CHAT_MEDIA_UPLOAD: return PbMessage::kChatMediaUploadRequestFieldNumber;
    case CHAT_USER_INFO: return PbMessage::kChatUserInfoRequestFieldNumber;
    case CHAT_ADMIN_ACTIVATE: return PbMessage::kChatAdminActivateRequestFieldNumber;
    case CHAT_READ_RECEIPT: return PbMessage::kChatReadReceiptRequestFieldNumber;
    case CHAT_PUSH: return PbMessage::kChatPushEventFieldNumber;
    case CHAT_CREATE_PRIVATE: return PbMessage::kChatCreatePrivateRequestFieldNumber;
    case CHAT_MEDIA_DOWNLOAD: return PbMessage::kChatMediaDownloadRequestFieldNumber;
    case CHAT_TRANSFER_TO_PRIVATE: return PbMessage::kChatTransferToPrivateRequestFieldNumber;
    case LOCAL_START: return PbMessage::kLocalStartRequestFieldNumber;
    case LOCAL_VPN_STATUS: return PbMessage::kLocalVpnStatusRequestFieldNumber;
    case LOCAL_SET_PAUSED: return PbMessage::kLocalSetPausedRequestFieldNumber;
    default: return 0;
  }
}

bool used_by(int type, int field) {
  return field == PbMessage::kTypeFieldNumber || field == PbMessage::kRequestIdFieldNumber ||
         field == PbMessage::kErrorFieldNumber || field == payload_of(type);
}

// The envelope's type and, when asked, its request id, read past everything else (the last of
// each wins, as in parsing). The bytes have passed the scan, so they are well formed.
void read_head(std::span<const std::uint8_t> body, RequestShape& shape, bool with_id) {
  pb::io::CodedInputStream in(body.data(), static_cast<int>(body.size()));
  for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const bool varint = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT;
    if (field == PbMessage::kTypeFieldNumber && varint) {
      std::uint64_t value = 0;
      if (!in.ReadVarint64(&value)) return;
      shape.type = static_cast<int>(static_cast<std::int32_t>(value));  // as protobuf reads an enum
    } else if (with_id && field == PbMessage::kRequestIdFieldNumber && !varint) {
      if (!WireFormatLite::ReadString(&in, &shape.request_id)) return;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return;
    }
  }
}

}  // namespace

Result<RequestShape, std::string> shape_request(std::span<const std::uint8_t> body, const RequestLimits& limits) {
  const wire::WireScan scan = wire::scan_wire(body, *PbMessage::descriptor(), limits.elements);
  RequestShape shape;
  shape.decoded_bound = scan.decoded_bound;
  shape.saw_unknown = scan.saw_unknown;
  if (!scan.ok && scan.elements <= limits.elements) return err(scan.problem);
  auto refuse = [&](std::string why) -> Result<RequestShape, std::string> {
    shape.refusal = std::move(why);
    read_head(body, shape, true);
    // The reply carries the id: one that is no text (which a scan cut short has not looked at)
    // could not be encoded, and the request could never have been parsed.
    if (!is_valid_utf8(shape.request_id)) return err(std::string("request id is not UTF-8"));
    return std::move(shape);
  };
  if (!scan.ok) return refuse("request carries more than " + std::to_string(limits.elements) + " list elements");
  // The type as parsing will read it: the last one given.
  RequestShape head;
  read_head(body, head, false);
  for (int field : scan.top_fields) {
    if (used_by(head.type, field)) continue;
    return refuse(std::string(wire::message_type_to_string(head.type)) + " request does not carry " +
                  PbMessage::descriptor()->FindFieldByNumber(field)->name());
  }
  if (scan.decoded_bound > body.size() + limits.overhead) {
    return refuse("request would take " + std::to_string(scan.decoded_bound) + " bytes once parsed, more than " +
                  std::to_string(body.size() + limits.overhead) + " allowed for its size");
  }
  return shape;
}

}  // namespace vorn::api
