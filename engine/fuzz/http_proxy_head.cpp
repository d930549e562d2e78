// The local HTTP proxy's parsing of what a client sends: the request line and target, the
// header block, and where the request's body ends in the bytes that follow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/proxy/http_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)brimlet::describe_initial_payload({data, size});
  const std::size_t head_end = input.find("\r\n\r\n");
  const std::string_view head = input.substr(0, head_end);
  const std::size_t line_end = head.find('\n');
  const std::string_view line = head.substr(0, line_end);
  // The sanitized request line must never exceed 96 * 4 + 3 = 387 bytes, however long the line is.
  if (brimlet::sanitize_for_log(line).size() > 96 * 4 + 3) __builtin_trap();

  std::vector<std::string> headers;
  // Header lines follow the request line; with no '\n' in the head there are none.
  for (std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 1);
       !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    // Each header keeps its own '\n' and any '\r' before it; a last line without '\n' is kept
    // whole.
    headers.emplace_back(rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1));
    rest = lf == std::string_view::npos ? "" : rest.substr(lf + 1);
  }
  if (auto parts = brimlet::split_request_line(line)) {
    (void)brimlet::parse_connect_target(parts->target);
    if (auto target = brimlet::parse_plain_target(parts->target)) {
      (void)brimlet::rewrite_request_head(*parts, target->path, headers);
    }
  }

  // Without a blank line there is no body; otherwise the body starts after the four bytes of
  // "\r\n\r\n".
  const std::string_view body =
      head_end == std::string_view::npos ? std::string_view() : input.substr(head_end + 4);
  auto tracker = brimlet::RequestBodyTracker::for_headers(headers);
  std::size_t taken = 0;
  // The body goes to the tracker in 7-byte pieces: 20 bytes give pieces of 7, 7 and 6.
  for (std::size_t at = 0; at < body.size(); at += 7) {
    const std::string_view piece = body.substr(at, 7);
    const std::size_t n =
        tracker.take({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    // The tracker may not take more than the piece it was handed.
    if (n > piece.size()) __builtin_trap();
    taken += n;
  }
  if (taken > body.size()) __builtin_trap();
  return 0;
}
