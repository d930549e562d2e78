// Which of this process's descriptors are open on given sockets. A socket is known by its
// inode, which every duplicate of a descriptor shares: a test that knows the sockets of the
// connections it is about can tell what the service still holds of them, whatever else the
// process opens or closes meanwhile.
#pragma once

#include <sys/types.h>

#include <set>
#include <vector>

namespace vorn::api::test {

struct SocketDescriptor {
  int fd;
  ino_t socket;
};

// This process's descriptors that are open on one of `sockets`, by increasing number. A
// descriptor duplicated from one of them while the listing passes its number can be missed, if
// the original closes before the listing reaches it: only two listings in a row can show that
// none is left.
std::vector<SocketDescriptor> descriptors_on(const std::set<ino_t>& sockets);

}  // namespace vorn::api::test
