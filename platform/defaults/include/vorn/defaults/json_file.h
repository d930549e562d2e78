// A small JSON object kept in one file: read whole, changed under a lock, written back
// atomically with a fixed mode. A file that is missing reads as an empty object; one that is
// not a JSON object is logged and read as empty too (and replaced by the next change).
//
//   JsonFile file(path, 0600, log);
//   nlohmann::json now = file.load();
//   auto ok = file.update([](nlohmann::json& o) { o["k"] = 1; });
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/oslog/oslog.h"
#include "vorn/result.h"

namespace vorn::defaults {

class JsonFile {
 public:
  JsonFile(std::filesystem::path path, mode_t mode, const oslog::Log& log)
      : path_(std::move(path)), mode_(mode), log_(&log) {}

  const std::filesystem::path& path() const { return path_; }
  nlohmann::json load() const;
  // Reads, lets `change` edit the object and writes it back, holding a lock that other
  // threads and processes updating the same file respect. Missing directories are made
  // (mode 0700).
  Result<void, std::error_code> update(const std::function<void(nlohmann::json& object)>& change);

 private:
  std::filesystem::path path_;
  mode_t mode_;
  const oslog::Log* log_;
};

}  // namespace vorn::defaults
