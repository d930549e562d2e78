/*
 * Reads the host's start options, a map from key to a variant value, into the engine's start
 * arguments. The find helper and the typed readers return nothing when a key is absent or holds
 * another type, so a wrong type acts as a missing key. option_text also drops text with a control
 * byte, and option_port drops numbers outside 0-65535. read_engine_arguments combines them and
 * reprints addresses and ranges through IpAddress and the direct-range helpers.
 * engine_arguments_line renders the result for the log.
 */
#include "vorn/tunnel_provider/start_options.h"

#include "vorn/ascii_text.h"
#include "vorn/format.h"
#include "vorn/ip_address.h"
#include "vorn/tunnel_provider/provider_log.h"
#include "vorn/tunnel_provider/tunnel_settings.h"

namespace vorn::tunnel_provider {

namespace {

// nullptr when absent; callers check it before reading any alternative of the variant.
const ne::OptionValue* find(const ne::TunnelOptions& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

// On a control byte the option is logged as an error and treated as absent, not shortened.
std::optional<std::string> option_text(const ne::TunnelOptions& options, std::string_view key) {
  std::optional<std::string> text = option_list_text(options, key);
  if (text && has_ascii_control(*text)) {
    provider_log(vorn::format("start option {} ignored: its text holds a control byte", key), oslog::Type::kError);
    return std::nullopt;
  }
  return text;
}

// Skips the control-byte check: comma lists are split later and each entry is parsed on its own.
std::optional<std::string> option_list_text(const ne::TunnelOptions& options, std::string_view key) {
  const ne::OptionValue* v = find(options, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(v)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> option_number(const ne::TunnelOptions& options, std::string_view key) {
  const ne::OptionValue* v = find(options, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
  // A bool reads as 1 or 0, so a flag may arrive as either type.
  if (const auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<ne::Strings> option_text_list(const ne::TunnelOptions& options, std::string_view key) {
  const ne::OptionValue* v = find(options, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* list = std::get_if<ne::Strings>(v)) return *list;
  return std::nullopt;
}

// Gives 0 for absent, non-integer (bool included) and out-of-range values alike, so 0 means no
// port; 70000 is logged and gives 0.
std::uint16_t option_port(const ne::TunnelOptions& options, std::string_view key) {
  const ne::OptionValue* v = find(options, key);
  const std::int64_t* n = v == nullptr ? nullptr : std::get_if<std::int64_t>(v);
  if (n == nullptr) return 0;
  if (*n < 0 || *n > 65535) {
    provider_log(vorn::format("start option {} ignored: {} is not a port (0-65535)", key, *n), oslog::Type::kError);
    return 0;
  }
  return static_cast<std::uint16_t>(*n);
}

EngineArguments read_engine_arguments(const ne::TunnelOptions& options, std::optional<bool> kept_cluster_flag) {
  EngineArguments a;
  auto text = [&](std::string_view key, std::string& out) {
    if (auto t = option_text(options, key)) out = std::move(*t);
  };
  // The address is stored as IpAddress prints it. Empty text is skipped quietly, while other
  // unparsable text is logged; in both cases server_ip stays at its default.
  if (auto server = option_text(options, "server_ip")) {
    if (std::optional<IpAddress> address = IpAddress::parse(*server)) {
      a.server_ip = address->to_string();
    } else if (!server->empty()) {
      provider_log(vorn::format("start option server_ip ignored: {:?} is not an IP address", *server),
                   oslog::Type::kError);
    }
  }
  text("auth", a.auth);
  text("device_id", a.device_id);
  text("vorn_api_domain_port", a.vorn_api_domain_port);
  if (auto servers = option_list_text(options, "remote_dns_servers")) {
    // The engine reads this text through a C string and names each server to its DNS client:
    // it gets the addresses as they print, never the entries as they came.
    a.remote_dns_servers.clear();
    std::vector<std::string> invalid;
    for (const std::string_view entry : list_entries(*servers)) {
      if (std::optional<IpAddress> address = IpAddress::parse(entry)) {
        a.remote_dns_servers += (a.remote_dns_servers.empty() ? "" : ",") + address->to_string();
      } else {
        invalid.emplace_back(entry);
      }
    }
    if (!invalid.empty()) provider_log(ignored_entries_line("remote_dns_servers", invalid), oslog::Type::kDefault);
  }
  text("mode", a.mode);
  text("log_level", a.log_level);
  if (auto direct = option_list_text(options, "direct_ip_cidrs")) {
    a.direct_ip_cidrs = direct_ranges_text(read_direct_ranges(*direct).ranges);
  }
  a.server_port = option_port(options, "server_port");
  a.http_proxy_port = option_port(options, "http_proxy_port");
  a.socks_proxy_port = option_port(options, "socks_proxy_port");
  a.cc_rx = option_number(options, "cc_rx").value_or(0);
  a.cc_tx = option_number(options, "cc_tx").value_or(0);
  a.fastest_mode = option_number(options, "fastest_mode").value_or(0) != 0;
  // An explicit option wins; otherwise the kept flag is used, and with neither, clustering is on.
  if (auto cluster = option_number(options, "cluster_enabled")) {
    a.cluster_enabled = *cluster != 0;
  } else {
    a.cluster_enabled = kept_cluster_flag.value_or(true);
  }
  return a;
}

// Leaves out auth, device_id, the API domain, the DNS list, log_level and the cc values.
std::string engine_arguments_line(const EngineArguments& a) {
  return vorn::format(
      "brimlet_start params: server={}:{}, mode={}, http_proxy={}, socks_proxy={}, direct_cidrs={}, "
      "fastest_mode={}, cluster={}",
      a.server_ip, a.server_port, a.mode, a.http_proxy_port, a.socks_proxy_port, a.direct_ip_cidrs,
      a.fastest_mode ? "true" : "false", a.cluster_enabled ? "true" : "false");
}

}  // namespace vorn::tunnel_provider
