/*
 * Maps enum numbers to names or values, folding any number the enum does not define into UNKNOWN
 * or SATISFACTION_UNKNOWN, while the message itself keeps the raw number.
 */
#include "vorn/wire/message_type.h"

namespace vorn::wire {

std::string_view message_type_to_string(int type) {
  if (!MessageType_IsValid(type)) return "UNKNOWN";
  return MessageType_Name(static_cast<MessageType>(type));
}

MessageType known_type(const PbMessage& m) {
  return MessageType_IsValid(m.type()) ? m.type() : UNKNOWN;
}

SatisfactionStatus known_satisfaction_status(const UserStatisticsRequest& r) {
  return SatisfactionStatus_IsValid(r.satisfaction_status()) ? r.satisfaction_status()
                                                              : SATISFACTION_UNKNOWN;
}

}  // namespace vorn::wire
