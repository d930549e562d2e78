/*
 * Reads and writes files through POSIX descriptors and reports failures as values. It covers plain
 * reads of a path or descriptor, bounded reads that refuse anything but a regular file, atomic
 * replacement of a file, and directory creation. read_regular_file opens without blocking and
 * hands the descriptor to read_regular_descriptor, which reads one byte past the limit through
 * read_regular_head. write_file_atomic writes and fsyncs a hidden sibling through
 * write_temporary_file, renames it over the target, then fsyncs the directory.
 * make_private_directory creates the missing parts of a path and requires the last one to be owned
 * by the effective user with mode 0700.
 */
#include "vorn/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "vorn/unique_fd.h"

namespace vorn {

// errno is only meaningful right after the failing call. Callers capture this before any cleanup
// call, such as unlink, could change it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(last_error());
  return read_descriptor(fd.get());
}

Result<std::string, std::error_code> read_descriptor(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    // EINTR restarts the read. Any other error discards what was read so far.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return err(last_error());
    }
  }
}

std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of unknown kind";
}

Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                     bool follow_links) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (nor would a read from it).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) {
    const std::error_code e = last_error();
    // Under O_NOFOLLOW, a final symbolic link fails with ELOOP. With follow_links, ELOOP from a
    // link loop keeps the system's message.
    if (e.value() == ELOOP && !follow_links) return err(FileReadError{e, path.string() + " is a symbolic link"});
    // A socket cannot be opened at all (ENXIO): what is there is said, as for the kinds that can.
    struct stat st {};
    // The stat only names the kind of file. If it fails, or shows a regular file, the open error
    // is reported as it was.
    if (e.value() == ENXIO && (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 &&
        !S_ISREG(st.st_mode)) {
      return err(FileReadError{{}, path.string() + " is " + std::string(file_kind(st.st_mode)) + ", not a regular file"});
    }
    return err(FileReadError{e, path.string() + ": " + e.message()});
  }
  return read_regular_descriptor(fd.get(), path, limit);
}

Result<std::string, FileReadError> read_regular_descriptor(int fd, const std::filesystem::path& path,
                                                           std::size_t limit) {
  // One byte past the limit tells a larger file (or one that grew meanwhile).
  auto out = read_regular_head(fd, path, limit + 1);
  // Example: with limit 4, up to 5 bytes are read, and a 5-byte result is refused with EFBIG.
  if (out && out->size() > limit) {
    return err(FileReadError{std::error_code(EFBIG, std::generic_category()),
                             path.string() + " is larger than " + std::to_string(limit) + " bytes"});
  }
  return out;
}

Result<std::string, FileReadError> read_regular_head(int fd, const std::filesystem::path& path, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::error_code e = last_error();
    return err(FileReadError{e, path.string() + ": " + e.message()});
  }
  if (!S_ISREG(st.st_mode)) {
    return err(FileReadError{{}, path.string() + " is " + std::string(file_kind(st.st_mode)) + ", not a regular file"});
  }
  // The buffer is sized up front, so `size` bounds the memory used. pread reads at offset `have`
  // and leaves the descriptor's file position untouched.
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    // End of file: a file shorter than `size` yields a shorter string.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code e = last_error();
      return err(FileReadError{e, path.string() + ": " + e.message()});
    }
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

namespace {

// write may take fewer bytes than offered, so the loop resumes at the remainder.
Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::string_view tag) {
  // The generator is seeded once per thread. The pid plus a random number make clashes between
  // processes and threads unlikely, and O_EXCL in write_temporary_file settles the rest.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Example: target /d/conf with tag "t" gives /d/.conf.t-<pid>-<n>. The name stays in the
  // target's directory, so the later rename stays within one file system.
  return dir / ("." + target.filename().string() + "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(rng() % 1000000007));
}

Result<std::filesystem::path, std::error_code> write_temporary_file(const std::filesystem::path& target,
                                                                    std::string_view bytes, mode_t mode,
                                                                    const AtomicWriteOptions& options) {
  std::filesystem::path temp;
  UniqueFd fd;
  // O_EXCL and O_NOFOLLOW never open an existing file or follow a link at the name. EEXIST retries
  // with a fresh name, and any other error returns at once. After 16 clashes the result is EEXIST.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = temporary_path_for(target, options.temp_tag);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (!fd && errno != EEXIST) return err(last_error());
  }
  if (!fd) return err(std::error_code(EEXIST, std::generic_category()));
  // Every later failure removes the temporary file, so none is left behind.
  auto fail = [&](std::error_code e) -> Result<std::filesystem::path, std::error_code> {
    ::unlink(temp.c_str());
    return err(e);
  };
  // An id given as -1 is left unchanged, and fchown runs only when a uid or gid is set.
  if ((options.uid || options.gid) &&
      ::fchown(fd.get(), options.uid.value_or(static_cast<uid_t>(-1)), options.gid.value_or(static_cast<gid_t>(-1))) != 0) {
    return fail(last_error());
  }
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(last_error());
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error());
  // The contents reach the disk before the rename makes them visible under the target's name.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  return temp;
}

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode, const AtomicWriteOptions& options) {
  auto temp = write_temporary_file(path, bytes, mode, options);
  if (!temp) return err(temp.error());
  // rename replaces the target in one step, so readers see the old contents or the new ones, never
  // a mix.
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    auto e = last_error();
    ::unlink(temp->c_str());
    return err(e);
  }
  // Syncing the parent makes the rename itself survive a crash. An empty parent means the current
  // directory.
  return sync_directory(path.parent_path());
}

Result<void, std::error_code> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(last_error());
  if (::fsync(fd.get()) != 0) return err(last_error());
  return {};
}

// An existing directory is accepted whatever its mode, and stat follows links to reach it. A
// non-directory gives ENOTDIR. Missing parents are made first, with the same mode.
Result<void, std::error_code> create_directories(const std::filesystem::path& directory, mode_t mode) {
  if (directory.empty()) return {};
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(std::error_code(ENOTDIR, std::generic_category()));
  }
  if (errno != ENOENT) return err(last_error());
  // Stops at the root, whose parent is itself.
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (auto r = create_directories(directory.parent_path(), mode); !r) return r;
  }
  if (::mkdir(directory.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile: theirs, left as it is
    return err(last_error());
  }
  // mkdir applies the umask; the caller asked for exactly this mode.
  if (::chmod(directory.c_str(), mode) != 0) return err(last_error());
  return {};
}

// kSystemError, and any other kind, falls through to the stored error's message.
std::string DirectoryRefusal::message() const {
  switch (kind) {
    case Kind::kNotADirectory: return path.string() + ": not a directory";
    case Kind::kOtherOwner: return path.string() + ": owned by uid " + std::to_string(owner);
    case Kind::kOpenToOthers: return path.string() + ": open to group or others";
    case Kind::kSystemError: break;
  }
  return path.string() + ": " + error.message();
}

Result<void, DirectoryRefusal> make_private_directory(const std::filesystem::path& directory) {
  std::filesystem::path clean = directory.lexically_normal();
  // lexically_normal keeps a trailing slash as an empty filename, so "a/b/" is reduced to "a/b".
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();  // "a/b/"
  const auto failed = [](DirectoryRefusal::Kind kind, const std::filesystem::path& at, std::error_code e = {},
                         uid_t owner = 0) { return err(DirectoryRefusal{kind, at, owner, e}); };
  // The missing directories, outermost first; a failure names the one that could not be made.
  std::vector<std::filesystem::path> missing;
  // Walks upward with lstat until a name exists. A dangling link counts as existing, so nothing is
  // created through it.
  for (std::filesystem::path at = clean; !at.empty();) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return failed(DirectoryRefusal::Kind::kSystemError, at, last_error());
    missing.push_back(at);
    if (at.parent_path() == at) break;
    at = at.parent_path();
  }
  // Outermost first, each with mode 0700. EEXIST is tolerated when another process made that
  // directory in between.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return failed(DirectoryRefusal::Kind::kSystemError, *it, last_error());
    }
  }
  // O_NOFOLLOW refuses a link at the last name. The owner check and fchmod act on the opened
  // descriptor, so they affect the directory that was opened even if the name changes afterwards.
  UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // The directory itself is a link or a file; a parent that is not a directory is an
      // error of the system's words.
      struct stat st {};
      if (::lstat(clean.c_str(), &st) == 0) return failed(DirectoryRefusal::Kind::kNotADirectory, clean);
    }
    return failed(DirectoryRefusal::Kind::kSystemError, clean, last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(DirectoryRefusal::Kind::kSystemError, clean, last_error());
  // A directory of another user is refused as it is, with its owner reported.
  if (st.st_uid != ::geteuid()) return failed(DirectoryRefusal::Kind::kOtherOwner, clean, {}, st.st_uid);
  // Exactly 0700: one that we may not enter or write (0555) is repaired as well.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return failed(DirectoryRefusal::Kind::kSystemError, clean, last_error());
  }
  return {};
}

}  // namespace vorn
