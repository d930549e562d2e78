/*
 * Renders the stream error types as text in two forms: to_string gives a message for people, and
 * debug_string gives the alternative's name with its payload. Each std::visit with an Overloaded
 * set must have a branch for every alternative held in kind_, so adding an alternative without its
 * text does not compile. ReadExactError and ReadToEndError either print their own case or pass the
 * call on to the ReadError they wrap.
 */
#include "ferrule/stream_errors.h"

#include "vorn/format.h"
#include "vorn/overloaded.h"

namespace ferrule {

std::string WriteError::to_string() const {
  return std::visit(vorn::Overloaded{
                        [](const Stopped& s) { return vorn::format("sending stopped by peer: error {}", s.error_code.value()); },
                        [](const ConnectionLost&) { return std::string("connection lost"); },
                        [](const ClosedStream&) { return std::string("closed stream"); },
                        [](const ZeroRttRejected&) { return std::string("0-RTT rejected"); },
                    },
                    kind_);
}

std::string WriteError::debug_string() const {
  return std::visit(vorn::Overloaded{
                        [](const Stopped& s) { return vorn::format("Stopped({})", s.error_code.value()); },
                        [](const ConnectionLost& c) { return vorn::format("ConnectionLost({:?})", c.error); },
                        [](const ClosedStream&) { return std::string("ClosedStream"); },
                        [](const ZeroRttRejected&) { return std::string("ZeroRttRejected"); },
                    },
                    kind_);
}

// The texts for the shared cases match WriteError's, so a lost connection reads "connection lost"
// on both sides of a stream.
std::string ReadError::to_string() const {
  return std::visit(vorn::Overloaded{
                        [](const Reset& r) { return vorn::format("stream reset by peer: error {}", r.error_code.value()); },
                        [](const ConnectionLost&) { return std::string("connection lost"); },
                        [](const ClosedStream&) { return std::string("closed stream"); },
                        [](const IllegalOrderedRead&) { return std::string("ordered read after unordered read"); },
                        [](const ZeroRttRejected&) { return std::string("0-RTT rejected"); },
                    },
                    kind_);
}

std::string ReadError::debug_string() const {
  return std::visit(vorn::Overloaded{
                        [](const Reset& r) { return vorn::format("Reset({})", r.error_code.value()); },
                        [](const ConnectionLost& c) { return vorn::format("ConnectionLost({:?})", c.error); },
                        [](const ClosedStream&) { return std::string("ClosedStream"); },
                        [](const IllegalOrderedRead&) { return std::string("IllegalOrderedRead"); },
                        [](const ZeroRttRejected&) { return std::string("ZeroRttRejected"); },
                    },
                    kind_);
}

std::string ReadExactError::to_string() const {
  // Any alternative other than FinishedEarly is taken to be the wrapped ReadError.
  if (const auto* f = get_if<FinishedEarly>()) {
    // FinishedEarly with 3 bytes read gives "stream finished early (3 bytes read)".
    return vorn::format("stream finished early ({} bytes read)", f->bytes_read);
  }
  return std::get<ReadError>(kind_).to_string();
}

std::string ReadExactError::debug_string() const {
  if (const auto* f = get_if<FinishedEarly>()) return vorn::format("FinishedEarly({})", f->bytes_read);
  return vorn::format("ReadError({:?})", std::get<ReadError>(kind_));
}

std::string ReadToEndError::to_string() const {
  if (is<TooLong>()) return "stream too long";
  // The wrapped message gets a prefix, for example "read error: connection lost".
  return "read error: " + std::get<ReadError>(kind_).to_string();
}

std::string ReadToEndError::debug_string() const {
  if (is<TooLong>()) return "TooLong";
  return vorn::format("Read({:?})", std::get<ReadError>(kind_));
}

}  // namespace ferrule
