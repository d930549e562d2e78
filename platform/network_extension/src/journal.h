// The applier's write-ahead journal: one JSON object per line, flushed to disk before any
// change it describes is made, so that an undo after a crash (even in the middle of an apply)
// knows every change that may have been made. A record may describe a change that was never
// made: taking back such a change is no fault.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

class Journal {
 public:
  explicit Journal(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  bool exists() const;
  // Appends one record and waits until it is on disk.
  Result<void, std::error_code> append(const nlohmann::json& record);
  // Appends the records in one write and waits once until they are all on disk.
  Result<void, std::error_code> append_all(const std::vector<nlohmann::json>& records);
  // Every complete record, oldest first. A last line cut short by a crash is left out, as
  // is any line that is not a JSON object.
  std::vector<nlohmann::json> records() const;
  // Removes the journal (and makes the removal durable).
  Result<void, std::error_code> remove();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vorn::ne
