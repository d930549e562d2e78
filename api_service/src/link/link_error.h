// Why a step of the API-server link failed: the outermost text is what callers show and log,
// the causes under it stay for whoever wants the whole chain.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::api {

class LinkError {
 public:
  LinkError() : LinkError(std::string()) {}
  explicit LinkError(std::string text) { chain_.push_back(std::move(text)); }

  // This error as the cause of a new outermost text.
  LinkError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // A request that ran out of its time limit: the server may still be working on it, so it
  // is not sent again.
  static LinkError timed_out(std::string text) {
    LinkError e(std::move(text));
    e.timed_out_ = true;
    return e;
  }

  const std::string& text() const { return chain_.front(); }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  bool is_timeout() const { return timed_out_; }

  std::string to_string() const { return text(); }
  // "outer: cause: root cause".
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;
  bool timed_out_ = false;
};

}  // namespace vorn::api
