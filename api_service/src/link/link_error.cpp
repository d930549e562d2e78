/*
 * Joins the chain, outermost text first, with ": " between texts, giving "outer: cause: root
 * cause".
 */
#include "link/link_error.h"

namespace vorn::api {

std::string LinkError::chain_text() const {
  std::string out;
  for (const std::string& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

}  // namespace vorn::api
