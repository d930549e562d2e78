// Just enough HTTP/3 to talk to HTTP/3 peers from tests and benchmarks: a client control
// stream with an empty SETTINGS frame, requests whose header fields are all QPACK literals
// (no dynamic table, so the peer must not use one either), and responses read frame by frame
// with their status and DATA bytes. Anything else a peer may send (its own control and QPACK
// streams, unknown frames, trailers) is left unread or skipped.
//
//   H3Session h3(conn);
//   CO_ASSERT_TRUE(co_await h3.start());
//   auto r = co_await h3.get("127.0.0.1:4433", "/index.html");
//   // r->status == 200, r->body_bytes == ...
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ferrule/connection.h"
#include "vorn/result.h"

namespace ferrule::test::h3 {

using Field = std::pair<std::string, std::string>;

// A QUIC variable-length integer (also the tunnel protocol's header fields).
std::vector<uint8_t> varint(uint64_t v);
// A HEADERS frame holding `fields` as literal field lines with literal names.
std::vector<uint8_t> headers_frame(const std::vector<Field>& fields);
// A DATA frame around `payload`.
std::vector<uint8_t> data_frame(std::span<const uint8_t> payload);
// The ":status" of a response field section, when the section carries one the decoder can
// read (static-table references and literals, Huffman-coded digits included).
std::optional<int> response_status(std::span<const uint8_t> field_section);

// Splits the bytes of a request stream into frames as they arrive.
class FrameParser {
 public:
  // DATA payload, piece by piece.
  std::function<void(std::span<const uint8_t>)> on_data;

  // False (with `error()`) on a frame that cannot be right.
  bool feed(std::span<const uint8_t> bytes);
  // The stream may end here: no frame was cut short.
  bool at_boundary() const { return header_.empty() && remaining_ == 0; }
  const std::vector<std::vector<uint8_t>>& field_sections() const { return sections_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { kData, kHeaders, kSkip };
  std::vector<uint8_t> header_;  // type and length, while incomplete
  Kind kind_ = Kind::kSkip;
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::vector<std::vector<uint8_t>> sections_;
  std::string error_;
};

struct Response {
  int status = 0;
  uint64_t body_bytes = 0;
  std::vector<uint8_t> body;  // when kept
};

class H3Session {
 public:
  explicit H3Session(Connection conn) : conn_(std::move(conn)) {}
  // Closes the connection (H3_NO_ERROR) unless it ended already: finishing the control
  // stream while it is open would be an error at the peer.
  ~H3Session();
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // Opens the control stream and sends SETTINGS.
  asio::awaitable<vorn::Result<void, std::string>> start();
  // One request; `body` is sent as one DATA frame. `keep_body`: the response body is kept in
  // the result, otherwise only counted; `sink` sees every piece either way.
  asio::awaitable<vorn::Result<Response, std::string>> request(
      std::vector<Field> fields, std::span<const uint8_t> body = {}, bool keep_body = true,
      std::function<void(std::span<const uint8_t>)> sink = {}) const;
  asio::awaitable<vorn::Result<Response, std::string>> get(
      const std::string& authority, const std::string& path, bool keep_body = true,
      std::function<void(std::span<const uint8_t>)> sink = {}) const;

  const Connection& connection() const { return conn_; }

 private:
  Connection conn_;
  std::optional<SendStream> control_;
};

}  // namespace ferrule::test::h3
