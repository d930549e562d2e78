// Names and readings of the schema's enums.
//
// A number outside an enum survives decoding: PbMessage::type() and
// UserStatisticsRequest::satisfaction_status() return it as it arrived, which is how the
// service keeps it and relays it. Screens and other UI code read through the known_*
// helpers, which fold every such number into the enum's 0 value.
#pragma once

#include <string_view>

#include <vorn/proto/VornAPI.pb.h>

namespace vorn::wire {

// The schema name of a type number ("LOCAL_PING"); "UNKNOWN" for a number outside the enum.
std::string_view message_type_to_string(int type);

// The number as it arrived, also outside the enum.
inline int type_number(const PbMessage& m) { return static_cast<int>(m.type()); }

MessageType known_type(const PbMessage& m);
SatisfactionStatus known_satisfaction_status(const UserStatisticsRequest& r);

}  // namespace vorn::wire
