// Files written whole, in our own directories and in a folder the user chose: what else is in
// the folder is never opened, truncated or written through, any name a folder can hold can be
// written, the permissions are ours alone or the user's as they were, and a failure names the
// file the user asked for.
#include "vorn_vpn_kit/src/utils/private_files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "support/text.h"

namespace vorn::ui::test {
namespace {

// Uses lstat, so a link reports its own mode rather than its target's. A missing file gives 0,
// which no expected mode equals.
mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A missing or unreadable file gives an empty array, which differs from every non-empty expected
// content.
QByteArray contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The chmod after the write sets the mode exactly, whatever the umask.
bool put(const QString& path, const QByteArray& bytes, mode_t mode = 0644) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush() &&
         ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Every name in the folder, hidden ones too.
QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The umask of the process for one scope.
class Umask {
 public:
  // umask returns the mask it replaces, and the destructor puts that back; the mask is
  // process-wide, and copies are deleted so it is restored only once.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(PrivateFiles, SavingIntoAUsersFolderOpensNothingThatIsThereAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // Arranges the folder around report.pdf; `outside` is a file that must not change.
    std::function<bool(const QString& dir, const QString& outside)> arrange;
  };
  const Case cases[] = {
      {"the user's own report.pdf.tmp",
       [](const QString& dir, const QString&) { return put(dir + q("/report.pdf.tmp"), "the user's draft"); }},
      {"a link planted at report.pdf.tmp",
       [](const QString& dir, const QString& outside) { return QFile::link(outside, dir + q("/report.pdf.tmp")); }},
      {"a link planted at report.pdf itself",
       [](const QString& dir, const QString& outside) { return QFile::link(outside, dir + q("/report.pdf")); }},
      {"a dangling link at report.pdf.tmp",
       [](const QString& dir, const QString& outside) {
         // The link dangles at outside.new; following it would create that file, which is checked
         // not to exist afterwards.
         return QFile::link(outside + q(".new"), dir + q("/report.pdf.tmp"));
       }},
      {"hidden names of ours already taken",
       [](const QString& dir, const QString&) {
         // Occupies hidden names beside report.pdf; the save must still succeed and leave both
         // names, as the listing comparison requires.
         return put(dir + q("/.report.pdf.AAAAAA"), "x") && put(dir + q("/.report.pdf.tmp"), "y");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    // The outside file lives in a different temporary folder, so anything written through a
    // planted link shows in its content or as a new entry beside it.
    const QString outside = elsewhere.filePath(q("victim"));
    ASSERT_TRUE(put(outside, "not to be touched", 0666));
    ASSERT_TRUE(c.arrange(folder.path(), outside));
    QStringList before = entries(folder.path());
    const QString target = folder.filePath(q("report.pdf"));

    const auto saved = writeFileAtomicallyFor(target, "the saved picture", FileAccess::asReplaced);
    ASSERT_TRUE(saved.has_value()) << saved.error().log.toStdString();

    EXPECT_EQ(contentOf(target), QByteArray("the saved picture"));
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(contentOf(outside), QByteArray("not to be touched"));
    EXPECT_FALSE(QFileInfo::exists(outside + q(".new")));
    EXPECT_EQ(entries(elsewhere.path()), QStringList{q("victim")});
    // Expected listing: the earlier names plus report.pdf if it was new. A link at report.pdf
    // becomes a regular file under the same name and adds nothing, while any leftover temporary
    // would show as an extra name.
    if (!before.contains(q("report.pdf"))) before.append(q("report.pdf"));
    before.sort();
    EXPECT_EQ(entries(folder.path()), before);
    if (QFileInfo(folder.filePath(q("report.pdf.tmp"))).isFile() &&
        !QFileInfo(folder.filePath(q("report.pdf.tmp"))).isSymLink()) {
      EXPECT_EQ(contentOf(folder.filePath(q("report.pdf.tmp"))), QByteArray("the user's draft"));
    }
  }
}

TEST(PrivateFiles, EveryNameAFolderCanHoldCanBeWritten) {
  struct Case {
    const char* name;
    QString fileName;
  };
  // The first four names reach the 255-byte limit checked below, leaving no room to add to them.
  // 85 characters of 3 bytes make 255 bytes; x plus 84 of them makes 253.
  const Case cases[] = {
      {"252 bytes", QString(252, QLatin1Char('a'))},
      {"253 bytes", QString(249, QLatin1Char('b')) + q(".pdf")},
      {"254 bytes", QString(254, QLatin1Char('c'))},
      {"255 bytes", QString(251, QLatin1Char('d')) + q(".jpg")},
      // 3 bytes a character: the temporary's part of the name ends between two of them.
      {"85 characters of 3 bytes", QString(85, QChar(0x4E2D))},
      {"1 + 84 characters of 3 bytes", q("x") + QString(84, QChar(0x6587))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(QFile::encodeName(c.fileName).size(), 255);
    QTemporaryDir folder;
    const QString target = folder.filePath(c.fileName);
    // Each content is written in both modes, so the first write creates the file and the three
    // after it replace it; after each write the folder must hold only the target.
    for (const QByteArray& bytes : {QByteArray("first"), QByteArray("second, replacing it")}) {
      for (const FileAccess access : {FileAccess::ownerOnly, FileAccess::asReplaced}) {
        const auto saved = writeFileAtomicallyFor(target, bytes, access);
        ASSERT_TRUE(saved.has_value()) << saved.error().log.toStdString();
        EXPECT_EQ(contentOf(target), bytes);
        EXPECT_EQ(entries(folder.path()), QStringList{c.fileName});
      }
    }
  }
}

TEST(PrivateFiles, OurFilesAreTheOwnersAloneAndTheUsersKeepTheirPermissionsWithoutExecuting) {
  struct Case {
    const char* name;
    FileAccess access;
    mode_t umask;
    int existing;  // the mode of the file replaced; -1: none
    mode_t expected;
  };
  // ownerOnly gives 0600 whatever the mask or the old mode. asReplaced gives a new file 0666 minus
  // the mask (022 gives 0644, 077 gives 0600). A replaced file keeps its mode even where the mask
  // would narrow it (0664 under 077) and loses only its execute bits (0755 gives 0644).
  const Case cases[] = {
      {"ours, new", FileAccess::ownerOnly, 0, -1, 0600},
      {"ours, over a file open to all", FileAccess::ownerOnly, 0, 0666, 0600},
      {"ours, under a mask that takes the owner's write", FileAccess::ownerOnly, 0277, -1, 0600},
      {"the user's, new, usual mask", FileAccess::asReplaced, 022, -1, 0644},
      {"the user's, new, private mask", FileAccess::asReplaced, 077, -1, 0600},
      {"the user's, replacing a group-readable file", FileAccess::asReplaced, 022, 0640, 0640},
      {"the user's, replacing a file the mask would narrow", FileAccess::asReplaced, 077, 0664, 0664},
      {"the user's, replacing a program", FileAccess::asReplaced, 022, 0755, 0644},
      {"the user's, replacing a private file", FileAccess::asReplaced, 022, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    const QString target = folder.filePath(q("lake.jpg"));
    if (c.existing >= 0) {
      ASSERT_TRUE(put(target, "old", static_cast<mode_t>(c.existing)));
    }
    // The mask is set only around the write, so it is restored before the checks and the next
    // case.
    Result<void, Reason> saved;
    {
      Umask mask(c.umask);
      saved = writeFileAtomicallyFor(target, "new", c.access);
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().log.toStdString();
    EXPECT_EQ(modeOf(target), c.expected);
    EXPECT_EQ(contentOf(target), QByteArray("new"));
  }
}

// A folder that may be written but not listed, as a drop folder is: saving into it works.
// Only another user meets the permissions, so a child process becomes one.
TEST(PrivateFiles, AFolderThatMayBeWrittenButNotListedTakesTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another user to meet the folder's permissions";
  QTemporaryDir parent;
  ASSERT_EQ(::chmod(QFile::encodeName(parent.path()).constData(), 0755), 0);
  const QString drop = parent.filePath(q("drop"));
  ASSERT_TRUE(QDir().mkdir(drop));
  // Mode 0333 gives write and search to all and read to no one, so the child can create a file in
  // the folder but cannot list it. The parent is opened to 0755 so the child can reach the folder.
  ASSERT_EQ(::chown(QFile::encodeName(drop).constData(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(drop).constData(), 0333), 0);
  const QString target = drop + q("/report.pdf");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set first, because after setuid the process may no longer change it. Exit code
    // 2 marks a failed change of identity, as opposed to a failed write, and _exit keeps the
    // framework's exit handlers from running in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(writeFileAtomicallyFor(target, "dropped", FileAccess::asReplaced).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contentOf(target), QByteArray("dropped"));
  // Read permission is given back before listing; report.pdf must be the only entry, with no
  // temporary beside it.
  ASSERT_EQ(::chmod(QFile::encodeName(drop).constData(), 0755), 0);
  EXPECT_EQ(entries(drop), QStringList{q("report.pdf")});
}

TEST(PrivateFiles, AFailureNamesTheFileAskedForAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<bool(const QString& dir)> arrange;
    QString target;  // below the folder
    QString key;
  };
  // A missing parent folder gives reason_fileMissing, and a directory at the target's name gives
  // reason_fileError. Either way the requested path is the path argument and the head of the log,
  // and the folder lists as before, so neither a temporary nor a gone folder is created.
  const Case cases[] = {
      {"the folder is gone", [](const QString&) { return true; }, q("gone/report.pdf"), q("reason_fileMissing")},
      {"a folder stands at the name", [](const QString& dir) { return QDir(dir).mkdir(q("report.pdf")); },
       q("report.pdf"), q("reason_fileError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    ASSERT_TRUE(c.arrange(folder.path()));
    const QStringList before = entries(folder.path());
    const QString target = folder.filePath(c.target);
    const auto saved = writeFileAtomicallyFor(target, "bytes", FileAccess::asReplaced);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().key, c.key);
    EXPECT_EQ(saved.error().args.value(q("path")).toString(), target);
    EXPECT_TRUE(saved.error().log.startsWith(target + q(": "))) << saved.error().log.toStdString();
    EXPECT_EQ(entries(folder.path()), before);
  }
}

TEST(PrivateFiles, APrivateDirectoryIsExactly0700AndALinkInItsPlaceIsRefusedUntouched) {
  // Modes more open than 0700, and modes without the owner's write, all end as exactly 0700 on an
  // existing directory.
  for (const mode_t mode : {0755u, 0555u, 0500u, 0711u, 0700u}) {
    SCOPED_TRACE(mode);
    QTemporaryDir parent;
    const QString dir = parent.filePath(q("logs"));
    ASSERT_TRUE(QDir().mkdir(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), mode), 0);
    const auto made = ensurePrivateDirectory(dir);
    ASSERT_TRUE(made.has_value()) << made.error().toStdString();
    EXPECT_EQ(modeOf(dir), 0700u);
  }

  QTemporaryDir parent;
  const QString real = parent.filePath(q("elsewhere"));
  ASSERT_TRUE(QDir().mkdir(real));
  ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0755), 0);
  const QString link = parent.filePath(q("logs"));
  // The link points at a 0755 directory; it is refused as not a directory, and the target keeps
  // 0755, so nothing was changed through it.
  ASSERT_TRUE(QFile::link(real, link));
  const auto made = ensurePrivateDirectory(link);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), link + q(": not a directory"));
  EXPECT_EQ(modeOf(real), 0755u);
}

}  // namespace
}  // namespace vorn::ui::test
