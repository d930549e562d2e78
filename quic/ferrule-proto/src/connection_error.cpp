/*
 * Turns a connection error into text in two forms. to_string gives a short message for people and
 * nests the inner error's own to_string for transport errors and peer closes. debug_string gives
 * the alternative's name, with the inner debug_string in parentheses where there is one. Both
 * dispatch with std::visit over kind_ through an Overloaded set that has one typed lambda per
 * alternative, so a new alternative with no matching lambda here fails to compile.
 */
#include "ferrule/proto/connection_error.h"

#include "vorn/overloaded.h"

namespace ferrule::proto {

std::string ConnectionError::to_string() const {
  return std::visit(
      vorn::Overloaded{
          [](const VersionMismatch&) -> std::string {
            // The explicit std::string return type is needed because a bare literal would deduce
            // const char*, and std::visit requires every alternative to return the same type.
            return "peer doesn't implement any supported version";
          },
          [](const TransportError& e) { return e.to_string(); },
          [](const ConnectionClose& c) { return "aborted by peer: " + c.to_string(); },
          [](const ApplicationClose& c) { return "closed by peer: " + c.to_string(); },
          [](const Reset&) -> std::string { return "reset by peer"; },
          [](const TimedOut&) -> std::string { return "timed out"; },
          [](const LocallyClosed&) -> std::string { return "closed"; },
          [](const CidsExhausted&) -> std::string { return "CIDs exhausted"; },
      },
      kind_);
}

std::string ConnectionError::debug_string() const {
  return std::visit(
      vorn::Overloaded{
          [](const VersionMismatch&) -> std::string { return "VersionMismatch"; },
          [](const TransportError& e) { return "TransportError(" + e.debug_string() + ")"; },
          [](const ConnectionClose& c) { return "ConnectionClosed(" + c.debug_string() + ")"; },
          [](const ApplicationClose& c) { return "ApplicationClosed(" + c.debug_string() + ")"; },
          [](const Reset&) -> std::string { return "Reset"; },
          [](const TimedOut&) -> std::string { return "TimedOut"; },
          [](const LocallyClosed&) -> std::string { return "LocallyClosed"; },
          [](const CidsExhausted&) -> std::string { return "CidsExhausted"; },
      },
      kind_);
}

}  // namespace ferrule::proto
