// The commands of vorn-peer-api's chat world (--chat-world): seed users and messages and read
// unread counts, as the demo and process-level tests need them. See tools/README.md.
#pragma once

#include <map>
#include <string>

#include "command_reader.h"
#include "vorn/peers/chat_world.h"

namespace vorn::peers::tools {

void add_chat_commands(std::map<std::string, Command>& commands, ChatWorld& world);

}  // namespace vorn::peers::tools
