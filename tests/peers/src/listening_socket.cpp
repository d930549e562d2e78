#include "vorn/peers/listening_socket.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vorn::peers {

bool unix_socket_listening(const std::string& path) {
  // The table keeps a name after its file was removed: a server replaced at the same path
  // counts only once the new file is there.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Lines read "Num RefCount Protocol Flags Type St Inode Path"; __SO_ACCEPTCON (0x10000) in
  // the flags marks a listening socket.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (flags == "00010000" && bound == path) return true;
  }
  return false;
}

}  // namespace vorn::peers
