// The streams state's bookkeeping: creation, stream ids and limits, the life cycle of the
// halves, connection-level credit and the application's events.
#include "ferrule/proto/connection/streams/streams_state.h"

#include <algorithm>

#include "recv.h"
#include "send.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
// Keeps the per-connection stream tables: `send_` and `recv_` map every known stream id to a half
// that is created on first lookup, and freed receive halves are kept in `free_recv_` for reuse.
// Peer streams are registered ahead of time up to `remote_limit_`. That limit rises as peer
// streams fully close, so `remote_concurrency_` of them can stay open. Local streams are numbered
// by `next_index_` within the peer's limit set by `set_params`. Incoming frames reach
// `on_stream_frame`, which records new peer streams for `accept` and queues Readable events.
// `poll` hands out Opened first, then Writable for connection-blocked streams once credit exists,
// then the queued events.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

// Copies the configured stream counts and windows into the limits the constructor consumes.
StreamsLimits StreamsLimits::from_config(const TransportConfig& config) {
  StreamsLimits l;
  l.max_remote_bi = config.initial_max_streams_bidi.value();
  l.max_remote_uni = config.initial_max_streams_uni.value();
  l.send_window = config.send_window;
  l.receive_window = config.connection_receive_window.value();
  l.stream_receive_window = config.stream_receive_window.value();
  return l;
}

StreamsState::StreamsState(Side side, const StreamsLimits& limits)
    : side_(side),
      send_window_(limits.send_window),
      receive_window_(limits.receive_window),
      local_max_data_(limits.receive_window),
      sent_max_data_(limits.receive_window),
      stream_receive_window_(limits.stream_receive_window) {
  // From the start the peer may open `n` streams of each kind, so indices 0..n-1 are registered
  // with empty halves. Allocated, advertised and wanted counts all begin at `n`; for example, a
  // bidi limit of 100 registers 100 bidi entries.
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    const uint64_t n = dir == Dir::kBi ? limits.max_remote_bi : limits.max_remote_uni;
    const size_t d = idx(dir);
    remote_limit_[d] = n;
    sent_remote_limit_[d] = n;
    allocated_remote_[d] = n;
    remote_concurrency_[d] = n;
    // A remote unidirectional id gets only a receive entry (see `insert`).
    for (uint64_t i = 0; i < n; ++i) insert(true, StreamId(opposite(side_), dir, i));
  }
}

StreamsState::~StreamsState() = default;

// ---- Handshake ----------------------------------------------------------------------------

void StreamsState::set_params(const TransportParameters& params) {
  // The peer's stream counts cap what `open` may hand out.
  peer_stream_limit_[idx(Dir::kBi)] = params.initial_max_streams_bidi.value();
  peer_stream_limit_[idx(Dir::kUni)] = params.initial_max_streams_uni.value();
  initial_max_stream_data_bidi_local_ = params.initial_max_stream_data_bidi_local.value();
  initial_max_stream_data_bidi_remote_ = params.initial_max_stream_data_bidi_remote.value();
  initial_max_stream_data_uni_ = params.initial_max_stream_data_uni.value();
  // Hands the peer's connection-level credit to `received_max_data`.
  received_max_data(params.initial_max_data.value());
  // Send halves of peer-opened bidirectional streams that already exist get the peer's bidi_local
  // limit, the same limit `initial_send_limit` gives a half created from now on.
  for (uint64_t i = 0; i < remote_limit_[idx(Dir::kBi)]; ++i) {
    const StreamId id(opposite(side_), Dir::kBi, i);
    auto it = send_.find(id);
    if (it != send_.end() && it->second) it->second->max_data = initial_max_stream_data_bidi_local_;
  }
}

// Forgets every locally opened stream in both directions; `next_index_` restarts at 0, so the same
// ids are handed out again.
void StreamsState::zero_rtt_rejected() {
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    for (uint64_t i = 0; i < next_index_[idx(dir)]; ++i) {
      const StreamId id(side_, dir, i);
      send_.erase(id);
      recv_.erase(id);
      // The cached pointer would otherwise point at a half that `erase` just destroyed.
      if (last_recv_id_ == id) last_recv_ = nullptr;
    }
    next_index_[idx(dir)] = 0;
  }
  // The queue, connection-level send accounting and blocked lists restart empty along with the
  // streams.
  pending_.clear();
  send_stream_count_ = 0;
  data_sent_ = 0;
  unacked_ = 0;
  connection_blocked_.clear();
  data_blocked_pending_.reset();
}

// Marks every byte of each non-reset local stream for resending, plus its FIN if the stream had
// finished and the FIN was not acknowledged.
void StreamsState::retransmit_all_for_0rtt() {
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    for (uint64_t i = 0; i < next_index_[idx(dir)]; ++i) {
      const StreamId id(side_, dir, i);
      auto it = send_.find(id);
      if (it == send_.end() || !it->second) continue;
      Send& s = *it->second;
      if (s.is_reset()) continue;
      // Only a stream that was not already pending is pushed, so it never enters the queue twice.
      const bool was_pending = s.is_pending();
      s.buffer.retransmit_all();
      if (s.state == Send::State::kDataSent && !s.fin_acked) s.fin_pending = true;
      if (!was_pending && s.is_pending()) pending_.push_pending(id, s.priority);
    }
  }
}

// ---- Opening and accepting -------------------------------------------------------------

std::optional<StreamId> StreamsState::open(Dir dir) {
  // Fails once the peer's limit is used up; for example, with a limit of 3 and `next_index_` at 3
  // nothing more opens.
  const size_t d = idx(dir);
  if (next_index_[d] >= peer_stream_limit_[d]) return std::nullopt;
  const StreamId id(side_, dir, next_index_[d]);
  ++next_index_[d];
  insert(false, id);
  // Every locally opened stream, of either direction, has a send half.
  ++send_stream_count_;
  return id;
}

// Hands out peer streams in index order, up to the highest one seen in a frame.
std::optional<StreamId> StreamsState::accept(Dir dir) {
  const size_t d = idx(dir);
  if (next_reported_remote_[d] >= next_remote_index_[d]) return std::nullopt;
  const StreamId id(opposite(side_), dir, next_reported_remote_[d]);
  ++next_reported_remote_[d];
  // Only a peer's bidirectional stream has a send half, so only it is counted.
  if (dir == Dir::kBi) ++send_stream_count_;
  return id;
}

// Registers empty halves. `emplace` leaves an existing entry untouched, so registering twice is
// harmless.
void StreamsState::insert(bool remote, StreamId id) {
  const bool bi = id.dir() == Dir::kBi;
  if (bi || !remote) send_.emplace(id, nullptr);
  if (bi || remote) recv_.emplace(id, nullptr);
}

// ---- Halves ------------------------------------------------------------------------------

uint64_t StreamsState::initial_send_limit(StreamId id) const {
  // Peer parameters are named from the peer's side: a stream this side opened is "remote" to the
  // peer, so it gets bidi_remote.
  if (id.dir() == Dir::kUni) return initial_max_stream_data_uni_;
  return is_local(id) ? initial_max_stream_data_bidi_remote_ : initial_max_stream_data_bidi_local_;
}

// Returns null for ids never registered or already freed; otherwise creates the half on first use.
Send* StreamsState::send_half(StreamId id) {
  auto it = send_.find(id);
  if (it == send_.end()) return nullptr;
  if (!it->second) it->second = std::make_unique<Send>(initial_send_limit(id));
  return it->second.get();
}

// Never creates a half, so it is null both for unknown ids and for halves not yet created.
const Send* StreamsState::send_half_if_created(StreamId id) const {
  auto it = send_.find(id);
  return it == send_.end() ? nullptr : it->second.get();
}

Recv* StreamsState::recv_half(StreamId id) {
  // Frames and reads come in runs on one stream: the half looked up last is asked for again.
  if (last_recv_ != nullptr && last_recv_id_ == id) return last_recv_;
  auto it = recv_.find(id);
  if (it == recv_.end()) return nullptr;
  if (!it->second) {
    // A recycled half was reinitialised with `stream_receive_window_` when freed, so it starts
    // like a new one.
    if (!free_recv_.empty()) {
      it->second = std::move(free_recv_.back());
      free_recv_.pop_back();
    } else {
      it->second = std::make_unique<Recv>(stream_receive_window_);
    }
  }
  // The cache must be cleared wherever the half it points at can be destroyed (see
  // `stream_recv_freed` and `zero_rtt_rejected`).
  last_recv_id_ = id;
  last_recv_ = it->second.get();
  return last_recv_;
}

void StreamsState::push_readable(StreamId id) {
  // A burst of frames for one stream needs one wake-up of its reader, not one each: the reader
  // takes whatever is there.
  if (!events_.empty()) {
    // Only the last event is compared: Readable for A, then B, then A again gives three events.
    const auto* last = std::get_if<stream_event::Readable>(&events_.back());
    if (last != nullptr && last->id == id) return;
  }
  events_.push_back(stream_event::Readable{id});
}

void StreamsState::on_stream_frame(bool notify_readable, StreamId id) {
  // Local streams are known to the application already, so only readability matters.
  if (is_local(id)) {
    if (notify_readable) push_readable(id);
    return;
  }
  const size_t d = idx(id.dir());
  // For example, with `next_remote_index_` at 2, a frame on index 5 raises it to 6, and indices
  // 2..5 all become acceptable.
  if (id.index() >= next_remote_index_[d]) {
    // A new peer stream (and every lower one of its kind): the application learns of it
    // by accepting, so no Readable.
    next_remote_index_[d] = id.index() + 1;
    // One Opened flag per direction, however many streams arrived.
    remote_opened_[d] = true;
  } else if (notify_readable) {
    push_readable(id);
  }
}

// Returns whether a MAX_DATA update is worth sending: the credit not yet announced must be at
// least an eighth of the window. For example, with a window of 1,000,000, sent 5,000,000 and local
// 5,125,000, the 125,000 gap gives true. It returns false once the limit passes the varint
// maximum, and the saturating add keeps it from wrapping.
bool StreamsState::add_read_credits(uint64_t credits) {
  local_max_data_ = saturating_add(local_max_data_, credits);
  if (local_max_data_ > VarInt::kMaxValue) return false;
  return local_max_data_ - std::min(local_max_data_, sent_max_data_) >= receive_window_ / 8;
}

void StreamsState::stream_recv_freed(StreamId id) {
  // Cleared before the erase below destroys or moves the half.
  if (last_recv_id_ == id) last_recv_ = nullptr;
  auto it = recv_.find(id);
  if (it == recv_.end()) return;
  std::unique_ptr<Recv> recv = std::move(it->second);
  recv_.erase(it);
  if (recv) {
    recv->reinit(stream_receive_window_);
    free_recv_.push_back(std::move(recv));
  }
  // Runs even for an id that has no receive entry left.
  stream_freed(id, Half::kRecv);
}

void StreamsState::remove_send(StreamId id) {
  send_.erase(id);
  stream_freed(id, Half::kSend);
}

void StreamsState::stream_freed(StreamId id, Half half) {
  // A peer stream frees a slot only when no half of it remains; a unidirectional one has a single
  // half.
  if (!is_local(id)) {
    const bool fully_closed = id.dir() == Dir::kUni ||
                              (half == Half::kSend ? !recv_.contains(id) : !send_.contains(id));
    if (fully_closed) {
      const size_t d = idx(id.dir());
      // Guards the counter against going below zero.
      if (allocated_remote_[d] > 0) --allocated_remote_[d];
      // Permit new peer streams to keep the wanted number open.
      const uint64_t n = remote_concurrency_[d] > allocated_remote_[d]
                             ? remote_concurrency_[d] - allocated_remote_[d]
                             : 0;
      // For example, with a wanted count of 100, closing one stream drops allocated to 99, so one
      // new id at `remote_limit_` is registered and the limit rises by 1.
      for (uint64_t i = 0; i < n; ++i) {
        insert(true, StreamId(opposite(side_), id.dir(), remote_limit_[d] + i));
      }
      allocated_remote_[d] += n;
      remote_limit_[d] += n;
    }
  }
  // Stays at zero rather than wrapping.
  if (half == Half::kSend && send_stream_count_ > 0) --send_stream_count_;
}

// ---- Limits ------------------------------------------------------------------------------

vorn::Result<void, TransportError> StreamsState::validate_receive_id(StreamId id) const {
  // A local unidirectional stream is send-only. A local bidirectional one must already be opened.
  // A peer stream must lie below the limit advertised to the peer.
  if (is_local(id)) {
    if (id.dir() == Dir::kUni) {
      return vorn::err(TransportError::stream_state_error("illegal operation on send-only stream"));
    }
    if (id.index() >= next_index_[idx(Dir::kBi)]) {
      return vorn::err(TransportError::stream_state_error("operation on unopened stream"));
    }
    return {};
  }
  if (id.index() >= remote_limit_[idx(id.dir())]) {
    return vorn::err(TransportError(Code::kStreamLimitError, ""));
  }
  return {};
}

// Flags MAX_STREAMS for a direction when the limit has risen by more than an eighth of the wanted
// count since last sent; with a wanted count of 100, a rise of 13 is due and 12 is not.
bool StreamsState::queue_max_stream_id(Retransmits& pending) {
  bool due = false;
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    const size_t d = idx(dir);
    const uint64_t diff = remote_limit_[d] - std::min(remote_limit_[d], sent_remote_limit_[d]);
    if (diff > remote_concurrency_[d] / 8) {
      pending.max_streams_due[d] = true;
      due = true;
    }
  }
  return due;
}

// Lesser of the connection credit left and the send window left; zero if either is spent.
uint64_t StreamsState::write_limit() const {
  const uint64_t credit = max_data_ > data_sent_ ? max_data_ - data_sent_ : 0;
  const uint64_t window = send_window_ > unacked_ ? send_window_ - unacked_ : 0;
  return std::min(credit, window);
}

// ---- Events ------------------------------------------------------------------------------

std::optional<StreamEvent> StreamsState::poll() {
  // New peer streams are reported before anything else.
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    if (remote_opened_[idx(dir)]) {
      remote_opened_[idx(dir)] = false;
      return stream_event::Opened{dir};
    }
  }
  // Blocked streams are only worth waking once connection credit and window exist.
  if (write_limit() > 0) {
    while (!connection_blocked_.empty()) {
      // Taken from the back, and at most one Writable per call; streams not woken are dropped from
      // the list with their flag cleared.
      const StreamId id = connection_blocked_.back();
      connection_blocked_.pop_back();
      auto it = send_.find(id);
      if (it == send_.end() || !it->second) continue;
      Send& s = *it->second;
      s.connection_blocked = false;
      // A stream that can no longer take data (even to learn of an error) is not woken.
      if (s.is_writable() && s.budget() > 0) return stream_event::Writable{id};
    }
  }
  if (events_.empty()) return std::nullopt;
  StreamEvent e = events_.front();
  events_.pop_front();
  return e;
}

}  // namespace ferrule::proto
