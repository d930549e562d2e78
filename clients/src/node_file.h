// The current node's file, <support>/VornVPN/currentNodeWithReason.bin: exactly one encoded
// VpnNode (the reason is not kept). Blocking calls; user state runs them off the UI thread.
#pragma once

#include <QString>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"

namespace vorn::ui {

struct NodeFileLoad {
  enum class Outcome { missing, empty, damaged, unreadable, loaded };

  Outcome outcome = Outcome::missing;
  std::optional<vorn::VpnNode> node;  // loaded only
  QString error;                      // damaged, unreadable
  // An empty or damaged file is deleted; whether that worked, and why not.
  bool removed = false;
  QString removeError;
};

class NodeFile {
 public:
  explicit NodeFile(QString path) : path_(std::move(path)) {}

  const QString& path() const { return path_; }
  NodeFileLoad load() const;
  // Replaces the file atomically with the node's full encoding.
  Result<void, QString> save(const vorn::VpnNode& node) const;

 private:
  QString path_;
};

}  // namespace vorn::ui
