// Whole-file reads and crash-safe replacement of small files (settings, secrets, state).
//
//   auto text = vorn::read_file(path);                 // error ENOENT when it is missing
//   auto ok = vorn::write_file_atomic(path, bytes, 0600);
//
// A replacement is written to a fresh file beside the target, flushed to disk, renamed over
// the target and the directory flushed as well: after a crash the target holds either the
// old or the new bytes, never a mix, and a reader never sees a half-written file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn/result.h"

namespace vorn {

// The current errno as an error code.
std::error_code last_error();

Result<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Everything left to read from an open descriptor.
Result<std::string, std::error_code> read_descriptor(int fd);

// Why a bounded read gave no bytes: the system's error (ENOENT when nothing is at the name,
// ELOOP for a link that is not to be followed, EFBIG for a file over the limit; none when the
// file is not a regular one), and the reason in words for a log line.
struct FileReadError {
  std::error_code code;
  std::string reason;  // "<path> is a FIFO, not a regular file", "<path>: No such file or directory"
};

// The bytes of the regular file at `path`, at most `limit` of them. Anything else at the name
// (a directory, a FIFO, a device, a socket; with `follow_links` false a symbolic link, and with
// it true a link to any of those) is refused before a byte is read and without waiting on it:
// the name is opened without blocking and without taking a terminal, and judged through that
// descriptor. A file over the limit is refused too, not read on.
Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                     bool follow_links);
// The same for a file open at `fd` (named `path` in the reasons), read from its start.
Result<std::string, FileReadError> read_regular_descriptor(int fd, const std::filesystem::path& path,
                                                           std::size_t limit);
// The first `size` bytes (fewer where it ends) of the regular file open at `fd` (named `path`
// in the reasons), whatever its size.
Result<std::string, FileReadError> read_regular_head(int fd, const std::filesystem::path& path, std::size_t size);
// What a file of this mode is, for a reason: "a directory", "a FIFO", ...
std::string_view file_kind(mode_t mode);

// How a replacement is made where more than the bytes matter.
struct AtomicWriteOptions {
  // The temporary file beside the target is named "." + the target's name + "." + tag + "-"
  // + the writer's pid + "-" + a random number: a tag of its own lets a clean-up after a crash
  // recognise the temporaries of one writer.
  std::string_view temp_tag = "tmp";
  // The new file's owner; none: the writer.
  std::optional<uid_t> uid = std::nullopt;
  std::optional<gid_t> gid = std::nullopt;
};

// Replaces `path` with `bytes`; the new file has exactly `mode` (the umask does not apply).
// Fails with EBUSY where the target cannot be replaced by a rename (a bind-mounted file).
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode, const AtomicWriteOptions& options = {});

// The first half of write_file_atomic: `bytes` in a fresh temporary file beside `target`,
// flushed to disk, which the caller renames or removes.
Result<std::filesystem::path, std::error_code> write_temporary_file(const std::filesystem::path& target,
                                                                    std::string_view bytes, mode_t mode,
                                                                    const AtomicWriteOptions& options = {});

// A fresh name for a temporary file beside `target`, as write_file_atomic names its own.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::string_view tag);

// Flushes a directory's entries (a created, renamed or removed name) to disk.
Result<void, std::error_code> sync_directory(const std::filesystem::path& directory);

// Creates `directory` and its missing parents; the directories made here get `mode`.
Result<void, std::error_code> create_directories(const std::filesystem::path& directory, mode_t mode);

// Why a directory of this user's own cannot be used.
struct DirectoryRefusal {
  enum class Kind {
    kNotADirectory,  // a link, a file or anything else stands in its place
    kOtherOwner,     // a directory of another user
    kOpenToOthers,   // a directory of ours that others may use (where it is not repaired)
    kSystemError,    // it could not be made, looked at or made private
  };
  Kind kind;
  std::filesystem::path path;
  uid_t owner = 0;       // kOtherOwner
  std::error_code error;  // kSystemError
  // "<path>: not a directory", "<path>: owned by uid <n>", "<path>: open to group or others"
  // or "<path>: <system's words>".
  std::string message() const;
};

// A directory that only this user may use: made with its missing parents (each 0700) when
// it is not there; one that is there must be a real directory, not a link, of the
// process's effective user, and is made exactly 0700 when it had another mode. The directory
// is looked at and changed through a descriptor opened without following a link, so that a
// link in its place is never followed. A refusal names the directory that failed: a parent
// that could not be made, or this one.
Result<void, DirectoryRefusal> make_private_directory(const std::filesystem::path& directory);

}  // namespace vorn
