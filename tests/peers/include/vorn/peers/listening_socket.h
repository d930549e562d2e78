// Whether a server in another thread or process is ready for its first connection.
#pragma once

#include <string>

namespace vorn::peers {

// Whether a Unix stream socket bound at `path` listens, in this network namespace. Read from
// the kernel's socket table, so asking opens no connection the server would have to handle;
// a socket file alone says nothing (it exists between bind and listen, and after its server died).
bool unix_socket_listening(const std::string& path);

}  // namespace vorn::peers
