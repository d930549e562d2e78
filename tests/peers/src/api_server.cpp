/*
 * Serves the app's API over QUIC for tests. Each request arrives on a client bidirectional stream
 * as a 4-byte big-endian length and a protobuf body, is logged to a journal, and gets an Answer
 * taken from per-type scripts, per-type handlers or a default. An Answer can be a proper reply or
 * one of several deliberately malformed ones. Server pushes go out one message per new
 * unidirectional stream, and can be held back and released later. Scripts, handlers, held pushes
 * and connections belong to the event loop's thread, and public methods reach them through
 * loop.call; the journal and tallies are read directly by the wait methods.
 */
#include "vorn/peers/api_server.h"

#include <deque>
#include <utility>
#include <map>

#include "event_loop.h"
#include "journal.h"
#include "quic_endpoint.h"

namespace vorn::peers {

// Wraps m as an answer with every other field at its default; a type of 0 or an empty request id
// in m is later filled from the request by reply_body.
Answer Answer::reply(PbMessage m) {
  Answer a;
  a.message = std::move(m);
  return a;
}

// reply_body starts from an empty message and sets its error field to text.
Answer Answer::error(std::string text) {
  Answer a;
  a.kind = Kind::kError;
  a.text = std::move(text);
  return a;
}

// For kinds that carry no message, such as kFinish, kNone or kReset.
Answer Answer::of(Kind kind) {
  Answer a;
  a.kind = kind;
  return a;
}

struct ApiServer::Impl {
  explicit Impl(ApiOptions o) : options(std::move(o)) {}
  ApiOptions options;
  // Replaced whole by script() and consumed by next_answer, both on the loop thread.
  std::map<int, std::deque<Answer>> scripts;  // loop thread
  std::map<int, ApiServer::Handler> handlers;  // loop thread
  Journal<ApiRequest> requests;
  // Counts completed handshakes and only grows, so wait_for_handshakes also counts earlier ones.
  Tally handshakes;
  Tally open;  // established connections not yet closed
  EventLoop loop;
  std::unique_ptr<QuicEndpoint> endpoint;
  // Set by stop() and never cleared, so start() refuses to run again after a stop.
  bool stopped = false;
  // Pushes to hold back still, and those held with their target connection (loop thread).
  size_t hold_next = 0;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> held;

  // Loop thread: hands the bytes to every open connection (or one); false when there was none.
  bool deliver(const std::string& bytes, std::optional<std::uint64_t> connection);

  // The next answer for a request: scripted ones in order, the last repeating; else the
  // type's handler; else the default.
  Answer next_answer(int type, const PbMessage& request) {
    // A deque left empty by script() with no answers falls through to the handler, as if nothing
    // were scripted.
    auto it = scripts.find(type);
    if (it == scripts.end() || it->second.empty()) {
      if (auto h = handlers.find(type); h != handlers.end()) return h->second(request);
      return options.default_answer;
    }
    Answer a = it->second.front();
    // Pops only while another answer remains: with [A, B] the requests get A, then B, then B again
    // for every later request of that type.
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }
};

namespace {

// Field number of the filler field that pad() appends; with wire type 2 its tag is 1000 << 3 | 2 =
// 8002, which takes two varint bytes.
constexpr std::uint32_t kPaddingField = 1000;

// Protobuf's base-128 varint.
void append_pb_varint(std::string& out, std::uint64_t v) {
  // Emits seven bits at a time, low group first, with the top bit set on all but the last byte;
  // 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Length prefix of every request and reply frame, most significant byte first; 300 gives 00 00 01
// 2C.
std::string frame_header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  return h;
}

// Appends an unknown length-delimited field so the encoding is exactly `size` bytes long;
// leaves it alone when that cannot be done.
void pad(std::string& body, std::uint32_t size) {
  // A target size no larger than the current encoding leaves the body unchanged.
  if (size <= body.size()) return;
  size_t extra = size - body.size();
  std::string tag;
  append_pb_varint(tag, (std::uint64_t{kPaddingField} << 3) | 2);
  // The tag, the length varint and a zero payload must fill the gap exactly. With a 10-byte body
  // and size 20 the gap is 10: 2 tag bytes, 1 length byte and 7 payload bytes. A gap of 200 fails
  // with 1 length byte, because a 197-byte payload needs two, and succeeds with 2 + 2 + 196. A gap
  // under 3 bytes adds nothing.
  for (size_t len_bytes = 1; len_bytes <= 4; ++len_bytes) {
    if (extra < tag.size() + len_bytes) return;
    size_t payload = extra - tag.size() - len_bytes;
    std::string len;
    append_pb_varint(len, payload);
    // Each extra length byte shrinks the payload by one, so a payload near a varint boundary may
    // need the next count; the loop tries counts until the two agree.
    if (len.size() != len_bytes) continue;
    body += tag + len + std::string(payload, '\0');
    return;
  }
}

// Handler for one connection: reassembles request frames per stream, answers each one, and queues
// pushes that wait for unidirectional stream credit.
class ApiConnection final : public ConnectionHandler {
 public:
  ApiConnection(QuicConnection& conn, ApiServer::Impl& api) : conn_(conn), api_(api) {}

  // Timers capture this, so they are cancelled here. open is decremented here only if on_closed
  // has not already done it, so each connection is subtracted once.
  ~ApiConnection() override {
    for (auto id : timers_) conn_.loop().cancel(id);
    if (counted_open_) api_.open.add(-1);
  }

  // Counting starts at establishment, so a connection that never completes its handshake never
  // appears in open.
  void on_established() override {
    api_.handshakes.add(1);
    api_.open.add(1);
    counted_open_ = true;
  }

  void on_closed() override {
    if (counted_open_) api_.open.add(-1);
    counted_open_ = false;
  }

  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    // Bytes are consumed on every stream, including the ones ignored just below, so their
    // flow-control accounting matches any other stream's.
    conn_.consume(id, data.size());
    if ((id & 0x3) != 0) return;  // only client bidirectional streams carry requests
    Pending& p = pending_[id];
    // A stream that was already reset for size, or already logged as truncated, takes no more
    // data.
    if (p.done) return;
    p.bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    // One chunk may hold several frames, and one frame may span several chunks; each pass removes
    // one whole frame from the front.
    while (p.bytes.size() >= 4) {
      std::uint32_t len = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p.bytes[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p.bytes[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p.bytes[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(p.bytes[3]));
      // The declared length is checked as soon as the header is in, before any of the body has
      // arrived.
      if (len > api_.options.max_request) {
        log(id, ApiRequest::Framing::kTooLarge, {});
        p.done = true;
        conn_.reset(id, kApiResetTooLarge);
        return;
      }
      // The header is complete but the body is short, so it waits for more data.
      if (p.bytes.size() - 4 < len) break;
      std::string body = p.bytes.substr(4, len);
      p.bytes.erase(0, 4 + static_cast<size_t>(len));
      ++p.frames;
      handle(id, std::move(body));
    }
    // At end of stream, leftover bytes or a stream with no frame at all count as a cut-short
    // request. The logged body is whatever followed a complete header, and empty otherwise.
    if (fin && (!p.bytes.empty() || p.frames == 0)) {
      log(id, ApiRequest::Framing::kTruncated, p.bytes.size() > 4 ? p.bytes.substr(4) : std::string{});
      p.done = true;
    }
  }

  void on_stream_closed(std::int64_t id) override { pending_.erase(id); }
  // Sending is deferred to a later turn of the loop; the weak pointer turns the task into a no-op
  // if the connection is gone by then.
  void on_uni_streams_available() override {
    if (!queued_pushes_.empty()) {
      conn_.loop().post([w = conn_.weak_from_this()] {
        if (auto c = w.lock()) static_cast<ApiConnection*>(c->handler())->send_pushes();
      });
    }
  }

  void push(std::string bytes) {
    queued_pushes_.push_back(std::move(bytes));
    send_pushes();
  }

  // Sends in queue order, one push per stream followed by FIN. It stops at the first stream it
  // cannot open and leaves the rest for on_uni_streams_available.
  void send_pushes() {
    while (!queued_pushes_.empty()) {
      auto id = conn_.open_uni();
      if (!id) return;  // the client's stream limit: wait for more
      conn_.write(*id, queued_pushes_.front(), true);
      queued_pushes_.pop_front();
    }
  }

 private:
  struct Pending {
    std::string bytes;
    int frames = 0;
    bool done = false;
  };

  // Only complete frames are parsed, and decoded records whether the body was valid protobuf.
  // Every record goes to the journal that wait_for_requests watches.
  ApiRequest log(std::int64_t stream, ApiRequest::Framing framing, std::string body) {
    ApiRequest r;
    r.connection = conn_.id();
    r.stream = stream;
    r.framing = framing;
    r.decoded = framing == ApiRequest::Framing::kComplete && r.message.ParseFromString(body);
    r.body = std::move(body);
    r.at = std::chrono::steady_clock::now();
    api_.requests.add(r);
    return r;
  }

  void handle(std::int64_t stream, std::string body) {
    ApiRequest req = log(stream, ApiRequest::Framing::kComplete, std::move(body));
    // An undecodable body is looked up as type -1, so it gets whatever is scripted or handled for
    // -1, or else the default answer.
    int type = req.decoded ? static_cast<int>(req.message.type()) : -1;
    Answer answer = api_.next_answer(type, req.message);
    PbMessage request = req.message;
    // The answer and the request are copied into the timer because the locals are gone by the time
    // it fires; the timer id is kept so the destructor can cancel it.
    if (answer.delay.count() > 0) {
      timers_.push_back(conn_.loop().after(answer.delay, [this, stream, answer, request] {
        act(stream, answer, request);
      }));
    } else {
      act(stream, answer, request);
    }
  }

  std::string reply_body(const Answer& a, const PbMessage& request) {
    PbMessage m = a.message;
    if (a.kind == Answer::Kind::kError) m.set_error(a.text);
    // Type and request id are copied from the request only where the answer left them unset, so an
    // answer that sets its own request id keeps it.
    if (m.type() == 0) m.set_type(request.type());
    if (m.request_id().empty()) m.set_request_id(request.request_id());
    std::string body = m.SerializeAsString();
    if (a.pad_to) pad(body, *a.pad_to);
    return body;
  }

  void act(std::int64_t stream, const Answer& a, const PbMessage& request) {
    using K = Answer::Kind;
    switch (a.kind) {
      case K::kReply:
      case K::kError: {
        std::string body = reply_body(a, request);
        // The whole reply is one frame, and the stream ends with it.
        conn_.write(stream, frame_header(static_cast<std::uint32_t>(body.size())) + body, true);
        break;
      }
      case K::kNone:
        break;
      case K::kFinish:
        // FIN with no data: the client sees the stream end without any frame.
        conn_.write(stream, std::string_view{}, true);
        break;
      case K::kReset:
        conn_.reset(stream, a.reset_code);
        break;
      case K::kOversized:
        // Only a header that announces declared_size bytes, then FIN with no body.
        conn_.write(stream, frame_header(a.declared_size), true);
        break;
      case K::kTruncated: {
        std::string body = reply_body(a, request);
        // The header announces the full body, but only its first half follows before FIN; a
        // 40-byte body sends a header for 40 and then 20 bytes.
        conn_.write(stream, frame_header(static_cast<std::uint32_t>(body.size())) + body.substr(0, body.size() / 2),
                    true);
        break;
      }
      case K::kUndecodable: {
        // Field 1 with wire type 7, which no protobuf encoding uses.
        static const std::string kJunk("\x0f\xff\xff", 3);
        conn_.write(stream, frame_header(static_cast<std::uint32_t>(kJunk.size())) + kJunk, true);
        break;
      }
      case K::kRaw:
        // raw is written exactly as given, with no length header added.
        conn_.write(stream, a.raw, true);
        break;
    }
  }

  QuicConnection& conn_;
  ApiServer::Impl& api_;
  // Reassembly state for each stream id, dropped when the stream closes.
  std::map<std::int64_t, Pending> pending_;
  std::deque<std::string> queued_pushes_;
  std::vector<EventLoop::TimerId> timers_;
  bool counted_open_ = false;
};

}  // namespace

ApiServer::ApiServer(ApiOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ApiServer::~ApiServer() { stop(); }

Result<void, std::string> ApiServer::start() {
  // A second start, or a start after stop, is refused. After a failed listen the endpoint is
  // cleared, so start can be tried again.
  if (impl_->endpoint || impl_->stopped) return err(std::string("api server already started"));
  impl_->endpoint = std::make_unique<QuicEndpoint>(impl_->loop, impl_->options.quic);
  Impl* impl = impl_.get();
  // Each new connection gets its own ApiConnection, and all of them share this Impl.
  auto r = impl_->endpoint->listen("vornvpn", [impl](QuicConnection& c) {
    return std::make_unique<ApiConnection>(c, *impl);
  });
  if (!r) {
    impl_->endpoint.reset();
    return r;
  }
  // The loop thread starts only after listening has succeeded.
  impl_->loop.start();
  return {};
}

void ApiServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->loop.stop();
  impl_->endpoint.reset();
}

// 0 whenever there is no endpoint: before start, after a failed start and after stop.
std::uint16_t ApiServer::port() const { return impl_->endpoint ? impl_->endpoint->port() : 0; }
std::string ApiServer::address() const { return impl_->options.quic.address; }

void ApiServer::script(int type, std::vector<Answer> answers) {
  // Replaces any earlier script for this type; the work runs on the loop thread, which owns
  // scripts.
  impl_->loop.call([&] { impl_->scripts[type] = std::deque<Answer>(answers.begin(), answers.end()); });
}

void ApiServer::clear_scripts() {
  impl_->loop.call([&] { impl_->scripts.clear(); });
}

void ApiServer::handle(int type, Handler handler) {
  impl_->loop.call([&] {
    // A null handler removes the type's handler, which is how ChatWorldBinding unhooks itself.
    if (handler) {
      impl_->handlers[type] = std::move(handler);
    } else {
      impl_->handlers.erase(type);
    }
  });
}

void ApiServer::set_default_answer(Answer answer) {
  impl_->loop.call([&] { impl_->options.default_answer = answer; });
}

// Sent without a length header: a push stream carries just the protobuf body.
bool ApiServer::push(const PbMessage& message, std::optional<std::uint64_t> connection) {
  return push_raw(message.SerializeAsString(), connection);
}

bool ApiServer::Impl::deliver(const std::string& bytes, std::optional<std::uint64_t> connection) {
  if (!endpoint) return false;
  bool pushed = false;
  for (auto& c : endpoint->connections()) {
    // Connections still handshaking or already closing are skipped; when connection is given, only
    // that id receives the bytes.
    if (!c->established() || !c->open() || (connection && c->id() != *connection)) continue;
    static_cast<ApiConnection*>(c->handler())->push(bytes);
    pushed = true;
  }
  return pushed;
}

bool ApiServer::push_raw(std::string bytes, std::optional<std::uint64_t> connection) {
  bool pushed = false;
  impl_->loop.call([&] {
    // While hold_next is positive, each push is stored instead of sent and reported as pushed,
    // whether or not any connection exists.
    if (impl_->hold_next == 0) {
      pushed = impl_->deliver(bytes, connection);
      return;
    }
    --impl_->hold_next;
    impl_->held.emplace_back(std::move(bytes), connection);
    pushed = true;
  });
  return pushed;
}

void ApiServer::hold_pushes(size_t n) {
  impl_->loop.call([&] { impl_->hold_next = n; });
}

size_t ApiServer::release_pushes() {
  size_t n = 0;
  impl_->loop.call([&] {
    // The list is moved out so deliver works on a private copy; the clear leaves held empty
    // whatever state the move left it in.
    auto held = std::move(impl_->held);
    impl_->held.clear();
    for (const auto& [bytes, connection] : held) impl_->deliver(bytes, connection);
    // Counts every held push, including those that found no connection to deliver to.
    n = held.size();
  });
  return n;
}

size_t ApiServer::held_pushes() const {
  size_t n = 0;
  impl_->loop.call([&] { n = impl_->held.size(); });
  return n;
}

void ApiServer::close_connections(std::uint64_t app_code, const std::string& reason) {
  impl_->loop.call([&] {
    if (!impl_->endpoint) return;
    for (auto& c : impl_->endpoint->connections()) c->close(app_code, reason);
  });
  // The closes are written on the loop's next turn: a stop right after must not drop them.
  impl_->loop.call([] {});
}

void ApiServer::set_black_hole(bool on) {
  impl_->loop.call([&] {
    if (impl_->endpoint) impl_->endpoint->set_black_hole(on);
  });
}

void ApiServer::refuse_handshakes(int n) {
  impl_->loop.call([&] {
    if (impl_->endpoint) impl_->endpoint->refuse_handshakes(n);
  });
}

std::vector<ApiRequest> ApiServer::requests() const { return impl_->requests.snapshot(); }

bool ApiServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->requests.wait_size(n, timeout);
}

std::vector<std::uint64_t> ApiServer::connections() const {
  std::vector<std::uint64_t> ids;
  impl_->loop.call([&] {
    if (!impl_->endpoint) return;
    for (auto& c : impl_->endpoint->connections()) {
      // Uses the same filter as deliver: only connections that are established and still open are
      // listed.
      if (c->established() && c->open()) ids.push_back(c->id());
    }
  });
  return ids;
}

size_t ApiServer::handshakes() const { return static_cast<size_t>(impl_->handshakes.value()); }

bool ApiServer::wait_for_handshakes(size_t n, std::chrono::milliseconds timeout) const {
  // Waits until the count reaches n, so handshakes completed before the call also count.
  return impl_->handshakes.wait_at_least(static_cast<long>(n), timeout);
}

bool ApiServer::wait_for_no_connection(std::chrono::milliseconds timeout) const {
  // Waits for the open tally to reach zero; it drops in on_closed or when a connection's handler
  // is destroyed.
  return impl_->open.wait_at_most(0, timeout);
}

}  // namespace vorn::peers
