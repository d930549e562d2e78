/*
 * Maps each handler's own tag to it; a later add with an existing tag replaces the earlier
 * handler.
 */
#include "brimlet/outbound.h"

namespace brimlet {

void OutboundManager::add(std::shared_ptr<OutboundHandler> handler) {
  std::string tag = handler->tag();
  handlers_.insert_or_assign(std::move(tag), std::move(handler));
}

std::shared_ptr<OutboundHandler> OutboundManager::get(std::string_view tag) const {
  auto it = handlers_.find(tag);
  // An unknown tag yields null.
  if (it == handlers_.end()) return nullptr;
  return it->second;
}

}  // namespace brimlet
