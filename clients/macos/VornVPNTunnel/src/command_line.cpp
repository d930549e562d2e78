/*
 * Turns vornvpn-tunnel's argument list into a CommandLine: help, or exactly one mode (driven over
 * a host's control socket, run from an options file, or clean-up), plus the state and asset
 * directories and a resolver for the API's lookups. A first pass looks only for help, so help wins
 * wherever it stands. A second pass reads each flag with the value after it, and a later repeat of
 * a flag overwrites the earlier one. A caller other than root may give only the control socket,
 * its own uid and clean-up.
 */
#include "vorn/tunnel_provider/command_line.h"

#include <charconv>
#include <string>

#include "vorn/network_extension/tunnel_session.h"

namespace vorn::tunnel_provider {

namespace {

std::optional<brimlet::SocketAddr> parse_resolver(const std::string& text) {
  if (auto ip = brimlet::parse_ip_literal(text)) return brimlet::SocketAddr(*ip, 53);
  std::string host;
  std::string port_text;
  // Brackets keep an IPv6 address's own colons apart from the port's colon.
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Split at the last colon, so that earlier colons stay in the host part and parse_ip_literal
    // judges it.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto ip = brimlet::parse_ip_literal(host);
  unsigned port = 0;
  // from_chars takes no sign or white space, and the end check refuses trailing bytes.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!ip || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return brimlet::SocketAddr(*ip, static_cast<std::uint16_t>(port));
}

}  // namespace

std::string usage_text() {
  return "usage: vornvpn-tunnel [--state-dir DIR] [--asset-dir DIR] [--api-resolver IP[:PORT]]\n"
         "                      (--control-socket PATH --owner-uid UID | --options FILE | --cleanup)\n"
         "       vornvpn-tunnel --help\n"
         "Run by a user (set-uid root): only --control-socket PATH --owner-uid <own uid> and --cleanup;\n"
         "the other options are root's.\n";
}

// `caller` is the real uid: anything but 0 means a user started the program through the set-uid
// bit.
Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& arguments, uid_t caller) {
  CommandLine c;
  c.user_started = caller != 0;
  bool have_socket = false, have_uid = false, cleanup = false, have_options = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    // Help is looked for before anything else is read, so "--bogus --help" prints the usage rather
    // than an error.
    if (flag == "--help" || flag == "-h") {
      c.mode = CommandLine::Mode::kHelp;
      return c;
    }
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    // Clean-up is the one flag without a value, so it is handled before a value is taken.
    if (flag == ne::kCleanupFlag) {
      cleanup = true;
      continue;
    }
    // Checked before the value, so a user gets this refusal even when the value is missing.
    if (c.user_started && (flag == "--options" || flag == "--state-dir" || flag == "--asset-dir" || flag == "--api-resolver")) {
      return err(flag + " is refused: only root may use it (run by a user, vornvpn-tunnel takes its options from "
                        "VornVPN and keeps its files in " + std::string(kDefaultStateDirectory) + ")");
    }
    // ++i consumes the value, so a value is never read as a flag.
    if (i + 1 >= arguments.size()) return err(flag + " needs a value");
    const std::string& value = arguments[++i];
    if (flag == ne::kControlSocketFlag) {
      c.control_socket = value;
      // An empty path is stored but does not count, so "--control-socket ''" alone fails the mode
      // check below.
      have_socket = !value.empty();
    } else if (flag == ne::kOwnerUidFlag) {
      std::uint64_t uid = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
      // Reading into 64 bits catches overflow. The bound stops one short of all ones, the value
      // that (uid_t)-1 takes in 32 bits.
      if (ec != std::errc() || end != value.data() + value.size() || uid > 0xfffffffe) {
        return err("--owner-uid wants a user id, not " + value);
      }
      c.owner_uid = static_cast<uid_t>(uid);
      // Run by a user, the host may only be that same user.
      if (c.user_started && c.owner_uid != caller) {
        return err("--owner-uid is refused: run by a user, the host must be that user (" + std::to_string(caller) + ")");
      }
      have_uid = true;
    } else if (flag == "--options") {
      c.options_file = value;
      have_options = true;
    } else if (flag == "--state-dir") {
      if (value.empty()) return err(std::string("--state-dir wants a directory"));
      c.state_directory = value;
    } else if (flag == "--asset-dir") {
      c.asset_directory = value;
    } else if (flag == "--api-resolver") {
      auto resolver = parse_resolver(value);
      if (!resolver) return err("--api-resolver wants IP or IP:PORT, not " + value);
      c.api_resolver = *resolver;
    } else {
      return err("unknown option " + flag);
    }
  }
  // The booleans count as 0 or 1, so exactly one group must be present: "--cleanup --options f"
  // sums to 2 and no mode sums to 0, and both are refused.
  if (cleanup + have_options + (have_socket || have_uid) != 1) {
    return err(std::string("one of --control-socket with --owner-uid, --options or --cleanup"));
  }
  if (cleanup) {
    c.mode = CommandLine::Mode::kCleanup;
  } else if (have_options) {
    c.mode = CommandLine::Mode::kOptionsFile;
  } else {
    // "--owner-uid" alone counted as the controlled group above, and is refused here.
    if (!have_socket || !have_uid) return err(std::string("--control-socket and --owner-uid go together"));
    c.mode = CommandLine::Mode::kControlled;
  }
  return c;
}

}  // namespace vorn::tunnel_provider
