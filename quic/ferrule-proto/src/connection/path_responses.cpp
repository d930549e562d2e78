/*
 * Keeps a bounded list of PATH_CHALLENGE tokens still to be answered, with at most one entry per
 * remote address. push adds a challenge or refreshes an existing one. The two pops look only at
 * the last entry: pop_on_path takes it when it belongs to the current remote, and pop_off_path
 * takes it when it does not.
 */
#include "ferrule/proto/connection/path_responses.h"

namespace ferrule::proto {

bool PathResponses::push(uint64_t packet_number, uint64_t token, const SocketAddr& remote) {
  for (Entry& e : pending_) {
    if (e.remote != remote) continue;
    // Answer only the newest challenge from an address.
    if (e.packet_number <= packet_number) {
      e.packet_number = packet_number;
      e.token = token;
    }
    return true;
  }
  // A new address beyond kMaxPathResponses is refused. The caller only logs this, so the challenge
  // simply goes unanswered.
  if (pending_.size() >= kMaxPathResponses) return false;
  pending_.push_back(Entry{packet_number, token, remote});
  return true;
}

std::optional<std::pair<uint64_t, SocketAddr>> PathResponses::pop_off_path(
    const SocketAddr& current_remote) {
  if (pending_.empty() || pending_.back().remote == current_remote) return std::nullopt;
  Entry e = pending_.back();
  pending_.pop_back();
  return std::pair{e.token, e.remote};
}

std::optional<uint64_t> PathResponses::pop_on_path(const SocketAddr& current_remote) {
  if (pending_.empty() || pending_.back().remote != current_remote) return std::nullopt;
  uint64_t token = pending_.back().token;
  pending_.pop_back();
  return token;
}

}  // namespace ferrule::proto
