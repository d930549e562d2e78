// Files that only this user may read: the settings, the current node and the log live in
// directories of mode 0700 and files of mode 0600, and a file that is saved as a whole is
// replaced atomically so that a crash or a full disk never leaves half of it behind. A file
// the user saves into a folder of their choosing is written the same way, with the
// permissions the user's files have there.
#pragma once

#include <QByteArray>
#include <QString>

#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

// Creates the directory and any missing parents, each with mode 0700; what already exists
// is left as it is.
Result<void, QString> createMissingDirectories(const QString& path);

// A directory of ours, whoever made it first: created with any missing parents
// (each 0700) when it is not there; one that is there must be a real directory (not a
// symbolic link) of this user, and is made 0700 when it had any other mode (earlier versions
// left some open to others). Only a
// directory of another user, or something else in its place, is refused.
Result<void, Reason> makePrivateDirectory(const QString& path);
// The same, with the failure as the log's text.
Result<void, QString> ensurePrivateDirectory(const QString& path);

// Who may read a file written whole.
enum class FileAccess {
  // Mode 0600, whatever the umask: our own files in our own directories.
  ownerOnly,
  // A file of the user's in a folder the user chose: the read and write permissions of the
  // file it replaces, or for a new one those the umask gives; never executable.
  asReplaced,
};

// Writes the bytes to a temporary file beside `path`, flushes it to disk and renames it over
// `path`. The temporary is a new name of our own (".<name>.XXXXXX", created exclusively), so
// nothing that is in the folder, a file of the user's or a link someone planted, is opened or
// written through; a link at `path` itself is replaced, not followed. On failure `path` is
// left as it was, no temporary stays behind, and the reason names `path`.
Result<void, QString> writeFileAtomically(const QString& path, const QByteArray& bytes);
// The same, with the failure as a reason for a screen.
Result<void, Reason> writeFileAtomicallyFor(const QString& path, const QByteArray& bytes,
                                            FileAccess access = FileAccess::ownerOnly);

// Writes all the bytes to the open descriptor, going on after short writes and signals;
// `path` names the file in the error.
Result<void, QString> writeAll(int fd, const QByteArray& bytes, const QString& path);

// "<path>: <reason of errno>", the form of every file error of the UI core.
QString fileError(const QString& path, int error_number);

}  // namespace vorn::ui
