// The "Hysteria-Padding" value of an authentication: a prefix of a fixed table of 512 ASCII
// letters and digits, 256 to 511 characters long, so that authentications do not all have
// one size on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet::hysteria {

// The fixed table the padding is cut from.
std::string_view padding_table();

// The first 256 + (nanos & 0xFF) characters of the table, where `nanos` is the sub-second
// part of the wall clock in nanoseconds.
std::string padding_for(std::uint32_t nanos);
std::string padding_now();

}  // namespace brimlet::hysteria
