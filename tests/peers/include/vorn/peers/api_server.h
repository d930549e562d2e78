// A test API server: QUIC with ALPN "vornvpn". Each bidirectional stream carries one framed
// request (4-byte big-endian length, then one encoded PbMessage); the server answers it as
// scripted for its message type. It pushes messages on unidirectional streams whenever a
// test asks, can misbehave at the connection level, and logs every request it received.
// Runs on a thread of its own; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/peers/quic_options.h"
#include "vorn/result.h"

namespace vorn::peers {

// What the server does with one request.
struct Answer {
  enum class Kind {
    kReply,        // a framed `message`
    kError,        // a framed reply whose `error` is `text`
    kNone,         // nothing at all; the stream stays open
    kFinish,       // end the stream without a reply
    kReset,        // reset the stream with `reset_code`
    kOversized,    // a header announcing `declared_size` bytes, no body, end of stream
    kTruncated,    // the header of `message`'s reply and half its body, end of stream
    kUndecodable,  // a well-framed body that is not a protobuf encoding
    kRaw,          // `raw` as it is, end of stream
  };
  Kind kind = Kind::kReply;
  // kReply, kTruncated: the reply. Its type and request_id are taken from the request when
  // left empty (0 / ""), as the real server answers.
  PbMessage message;
  std::string text;                            // kError
  std::uint32_t declared_size = 10'485'761;    // kOversized: one over the reader's limit
  std::uint64_t reset_code = 0;                // kReset
  std::string raw;                             // kRaw
  // kReply: pad the body to exactly this many bytes with an unknown field, which readers
  // skip (to meet size limits exactly).
  std::optional<std::uint32_t> pad_to;
  std::chrono::milliseconds delay{0};          // wait this long before acting

  static Answer reply(PbMessage m = {});
  static Answer error(std::string text);
  static Answer of(Kind kind);
  Answer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

struct ApiOptions {
  QuicOptions quic;
  // Requests over this size are refused (stream reset) and logged as too large.
  std::uint32_t max_request = 16 * 1024 * 1024;
  // The answer to a type without a script: an empty reply with the request's type and id.
  Answer default_answer;
};

struct ApiRequest {
  enum class Framing { kComplete, kTruncated, kTooLarge };
  std::uint64_t connection = 0;
  std::int64_t stream = 0;
  Framing framing = Framing::kComplete;
  std::string body;            // the frame's body as received
  bool decoded = false;        // body parsed as a PbMessage
  PbMessage message;
  std::chrono::steady_clock::time_point at;
};

// Stream reset code for refused requests.
inline constexpr std::uint64_t kApiResetTooLarge = 0x201;

class ApiServer {
 public:
  explicit ApiServer(ApiOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  Result<void, std::string> start();
  void stop();  // drops every connection without a packet; idempotent
  std::uint16_t port() const;
  std::string address() const;

  // Scripts by message type number. Answers are used in order; the last one repeats.
  void script(int type, std::vector<Answer> answers);
  void script(int type, Answer answer) { script(type, std::vector<Answer>{std::move(answer)}); }
  void clear_scripts();
  void set_default_answer(Answer answer);

  // Answers the requests of one type by code (a stateful counterpart such as the chat world),
  // on the server's thread. A script set for the type still comes first; an empty handler
  // removes the type's handler.
  using Handler = std::function<Answer(const PbMessage& request)>;
  void handle(int type, Handler handler);

  // Pushes to every open connection, or to one; false when there was none to push to.
  bool push(const PbMessage& message, std::optional<std::uint64_t> connection = std::nullopt);
  bool push_raw(std::string bytes, std::optional<std::uint64_t> connection = std::nullopt);
  // Holds the next `n` pushes back (each still counts as pushed) until `release_pushes`, so a
  // test decides the order in which pushes travel: a held push goes out after the later ones
  // it let pass. Pushes go to the connections open at release.
  void hold_pushes(size_t n);
  // Sends the held pushes, in the order they were made; how many there were.
  size_t release_pushes();
  size_t held_pushes() const;

  // Connection faults. close_connections returns once the closes are sent.
  void close_connections(std::uint64_t app_code, const std::string& reason);
  void set_black_hole(bool on);  // silence: drop every packet in and out
  void refuse_handshakes(int n);

  std::vector<ApiRequest> requests() const;
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<std::uint64_t> connections() const;  // open ones, by identity number
  size_t handshakes() const;
  bool wait_for_handshakes(size_t n, std::chrono::milliseconds timeout) const;
  // Until every established connection has ended (the peer's close heard, or its idle timeout).
  bool wait_for_no_connection(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::peers
