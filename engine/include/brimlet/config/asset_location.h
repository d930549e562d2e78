// ASSET_LOCATION: the directory of the engine's data files (geo.mmdb, site_cn_binary.dat),
// as the first `brimlet_start` of the process gave it.
#pragma once

#include <string>

namespace brimlet {

// Stores `dir` unless a value was stored before; returns whether it was stored.
bool set_asset_location(std::string dir);
// The stored directory; empty while none was stored.
std::string asset_location();

}  // namespace brimlet
