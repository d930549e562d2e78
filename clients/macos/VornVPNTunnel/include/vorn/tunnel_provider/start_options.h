// How the provider reads its start options: a dictionary of texts, integers, booleans and one
// list of texts, as the host built it. A key that is missing or holds a value of another kind
// takes its default; booleans count as numbers (true is 1), as the platform's numbers do,
// except where a port is read. The host is the caller's: every text is checked on its whole
// length, and what goes on to the engine (through C strings, which would end at a NUL) or into
// the system's settings is what was parsed, printed again.
//
//   EngineArguments a = read_engine_arguments(options, group_defaults_cluster_flag);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/network_extension/tunnel_options.h"
#include "vorn/tunnel_provider/engine.h"

namespace vorn::tunnel_provider {

// The text under `key`; none when missing or not a text. An empty text is a text. A text that
// holds a control byte (a NUL, a line break, ...) is none as well: it is logged with its key
// (never with the text, which may be a secret) and taken as a value of another kind.
std::optional<std::string> option_text(const ne::TunnelOptions& options, std::string_view key);
// The text under `key` as it stands, control bytes and all: a comma-separated list whose
// entries are checked one by one (white space and line breaks around them are trimmed). None
// when missing or not a text.
std::optional<std::string> option_list_text(const ne::TunnelOptions& options, std::string_view key);
// The number under `key` (an integer, or a boolean as 0 or 1); none otherwise.
std::optional<std::int64_t> option_number(const ne::TunnelOptions& options, std::string_view key);
// The list of texts under `key`; none when missing or of another kind.
std::optional<ne::Strings> option_text_list(const ne::TunnelOptions& options, std::string_view key);

// A port: an integer within 0-65535 (a boolean is no port: true is not port 1). Missing, of
// another kind or outside the range gives 0; an integer outside the range is never cut to 16
// bits but logged with its key and taken as a value of another kind.
std::uint16_t option_port(const ne::TunnelOptions& options, std::string_view key);

// Every engine argument the options carry, with the defaults for missing ones. The cluster
// flag comes from the options when they hold a number under "cluster_enabled", else
// `kept_cluster_flag` (the app group's), else true. `server_ip` must be an IP address (else it
// is logged and taken as missing); the entries of `remote_dns_servers` must be addresses and
// those of `direct_ip_cidrs` IPv4 ranges: the others are skipped (the DNS servers' with a log
// line; the ranges' are logged with the network settings), and the engine gets the rest as
// they print. No text the engine gets holds a control byte.
EngineArguments read_engine_arguments(const ne::TunnelOptions& options, std::optional<bool> kept_cluster_flag);

// "brimlet_start params: server=<ip>:<port>, mode=..., ..., cluster=<flag>"; the auth text
// and the device identifier never appear.
std::string engine_arguments_line(const EngineArguments& arguments);

}  // namespace vorn::tunnel_provider
