// The small command language of the peer executables: options on the command line, then one
// command per stdin line. Every command is answered on stdout: zero or more data lines, then
// "OK" or "ERR <reason>". End of input or "quit" stops the server and exits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/peers/quic_options.h"

namespace vorn::peers::tools {

class Args {
 public:
  Args(int argc, char** argv);
  // "--name value" (repeatable) and bare "--flag".
  std::optional<std::string> value(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::vector<std::string> unknown(const std::vector<std::string>& known) const;

 private:
  std::multimap<std::string, std::string> values_;
};

// --address --port --cert --key --max-data --max-stream-data --no-return-connection-credit
// --no-return-stream-credit
// --max-streams-bidi --max-streams-uni --idle-timeout --handshake-delay --close-after
// --refuse --verbose
QuicOptions quic_options(const Args& args);
extern const std::vector<std::string> kQuicArgs;

using Command = std::function<bool(const std::vector<std::string>& words, std::string& error)>;

// Reads commands until "quit" or end of input.
void serve_commands(std::map<std::string, Command> commands);

std::uint64_t to_number(const std::string& text);
bool to_bool(const std::string& text);  // on/off, true/false, 1/0
std::string join(const std::vector<std::string>& words, size_t from);

}  // namespace vorn::peers::tools
