/*
 * Compares files by identity and replaces a target through a temporary. create makes the temporary
 * and enters its path in a process-wide set; commit writes, closes and renames it; the destructor
 * discards what was not committed. Whoever erases a path from that set, under its mutex, alone may
 * rename or remove the file, which settles the race between commit, the destructor and
 * removeUnfinishedFiles. Targets written in place never enter the set.
 */
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "annotated_mutex.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv::tools {
namespace {

// The temporaries not yet renamed into place, for removeUnfinishedFiles.
struct Unfinished {
  // Held across the file operations too, not just the set's changes, so that no other holder sees
  // a path whose file is half made or half moved.
  kiv::sync::Mutex mutex;
  std::set<std::string> paths GUARDED_BY(mutex);
};

Unfinished& unfinished() {
  static Unfinished* const files = new Unfinished;  // also for a signal's handler while exiting
  return *files;
}

// A failure that leaves errno at 0 becomes EIO, since 0 would mean success to the caller. Callers
// clear errno before a step where an older value could be mistaken for that step's own.
int lastErrno() { return errno != 0 ? errno : EIO; }

#if defined(_WIN32)

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    // Anything unlisted still has to be a nonzero errno value, or the failure would pass for
    // success.
    default:
      return EIO;
  }
}

// The volume and the file index of what `handle` is open on; false for what has none (a pipe).
bool identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
         GetFileInformationByHandle(handle, &information) != 0;
}

bool identityOf(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
  // Backup semantics open folders too; no access but the attributes, shared with everyone.
  const HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = identity(handle, information);
  CloseHandle(handle);
  return known;
}

// A file index is unique within one volume only, so the serial number has to match as well.
bool sameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

#else

bool isSeparator(char c) { return c == '/'; }

#endif

// The name of the temporary beside `target`: hidden, and unique to this process and call.
std::string temporaryBeside(const std::string& target) {
  // Counts calls across threads. For "out/a.json" in process 4711 the first name is
  // "out/.a.json.4711-0.tmp". Staying in the target's folder keeps the later rename within one
  // file system.
  static std::atomic<unsigned> made{0};
  std::size_t slash = target.size();
  while (slash > 0 && !isSeparator(target[slash - 1])) --slash;
#if defined(_WIN32)
  const long process = static_cast<long>(_getpid());
#else
  const long process = static_cast<long>(::getpid());
#endif
  return target.substr(0, slash) + "." + target.substr(slash) + "." + std::to_string(process) +
         "-" + std::to_string(made.fetch_add(1)) + ".tmp";
}

// The file a ReplacingFile writes: the one a link names, not the link; written in place when
// it is no regular file (a device, a pipe, or a folder, which fails to open as it always did).
struct Destination {
  std::string target;
  bool inPlace = false;
  int permissions = -1;  // an existing file's, which its replacement keeps; -1 for none
};

Destination destinationOf(const std::string& path) {
  Destination destination{path};
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesA(path.c_str());
  destination.inPlace =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
  struct stat link {};
  // A rename over a link would replace the link itself, so the temporary has to aim at the file
  // behind it.
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) destination.target = resolved;
  }
  struct stat existing {};
  if (::stat(destination.target.c_str(), &existing) == 0) {
    destination.inPlace = !S_ISREG(existing.st_mode);
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky. For a path that does not exist, the defaults stand: a temporary, and -1.
    destination.permissions = static_cast<int>(existing.st_mode & 07777);
  }
#endif
  return destination;
}

// Makes the new temporary `writing` and opens it for writing; null when that fails, with the
// errno value in `error` and nothing left behind.
std::FILE* openTemporary(const std::string& writing, const Destination& destination, int& error) {
#if defined(_WIN32)
  (void)destination;
  // Shared for deletion, so that removeUnfinishedFiles can remove it while it is open.
  const HANDLE handle =
      CreateFileA(writing.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = errnoOf(GetLastError());
    return nullptr;
  }
  // On success the descriptor owns the handle, so from here on _close replaces CloseHandle;
  // closing both would close the handle twice.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    // Saved before the cleanup, whose calls may change errno.
    error = lastErrno();
    CloseHandle(handle);
    DeleteFileA(writing.c_str());
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    error = lastErrno();
    _close(fd);
    DeleteFileA(writing.c_str());
  }
  return file;
#else
  errno = 0;
  // O_EXCL refuses a name that exists, even as a link, so no other file is truncated. The umask
  // narrows 0666 for a new file.
  const int fd = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd == -1) {
    error = lastErrno();
    return nullptr;
  }
  // fchmod is not subject to the umask, so an existing file's mode is carried over exactly.
  if (destination.permissions >= 0) {
    (void)::fchmod(fd, static_cast<mode_t>(destination.permissions));
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    error = lastErrno();
    ::close(fd);
    ::unlink(writing.c_str());
  }
  return file;
#endif
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return identityOf(a, first) && identityOf(b, second) && sameIdentity(first, second);
#else
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
#endif
}

bool standardInputIsFile(const std::string& path) {
#if defined(_WIN32)
  BY_HANDLE_FILE_INFORMATION input{};
  BY_HANDLE_FILE_INFORMATION file{};
  // Descriptor 0 may have no handle behind it; identity then answers false before the path is
  // opened.
  return identity(reinterpret_cast<HANDLE>(_get_osfhandle(0)), input) && identityOf(path, file) &&
         sameIdentity(input, file);
#else
  struct stat input {};
  struct stat file {};
  return ::fstat(STDIN_FILENO, &input) == 0 && ::stat(path.c_str(), &file) == 0 &&
         input.st_dev == file.st_dev && input.st_ino == file.st_ino;
#endif
}

std::unique_ptr<ReplacingFile> ReplacingFile::create(const std::string& path, int& error) {
  const Destination destination = destinationOf(path);
  if (destination.inPlace) {
    errno = 0;
    // Opening truncates at once: in place, there is no earlier content to fall back on.
    std::FILE* file = std::fopen(destination.target.c_str(), "wb");
    if (file == nullptr) {
      error = lastErrno();
      return nullptr;
    }
    return std::unique_ptr<ReplacingFile>(
        new ReplacingFile(destination.target, destination.target, file, true));
  }
  Unfinished& files = unfinished();
  // Taken before the temporary exists and held until its path is in the set; otherwise
  // removeUnfinishedFiles could run in between and miss the file.
  kiv::sync::MutexLock lock(files.mutex);
  const std::string writing = temporaryBeside(destination.target);
  std::FILE* file = openTemporary(writing, destination, error);
  if (file == nullptr) return nullptr;
  files.paths.insert(writing);
  return std::unique_ptr<ReplacingFile>(
      new ReplacingFile(destination.target, writing, file, false));
}

ReplacingFile::ReplacingFile(std::string target, std::string writing, std::FILE* file, bool inPlace)
    : target_(std::move(target)), writing_(std::move(writing)), file_(file), inPlace_(inPlace) {}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  // commit leaves file_ null, so the stream is never closed twice.
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  // Here writing_ is the target itself, which must not be removed.
  if (inPlace_) return;
  Unfinished& files = unfinished();
  kiv::sync::MutexLock lock(files.mutex);
  // Erases nothing after a commit or after removeUnfinishedFiles, and then leaves the disk alone.
  if (files.paths.erase(writing_) != 0) std::remove(writing_.c_str());
}

int ReplacingFile::commit(std::string_view content) {
  if (done_ || file_ == nullptr) return EINVAL;
  // Set before the first write, so a failed commit cannot be tried again either.
  done_ = true;
  errno = 0;
  int error = 0;
  // Empty content is valid: 0 of 0 bytes written, and the target becomes an empty file.
  if (std::fwrite(content.data(), 1, content.size(), file_) != content.size()) error = lastErrno();
  errno = 0;
  // Buffered bytes may reach the system only now, so a full disk can show up here or at fclose
  // though fwrite succeeded.
  if (error == 0 && std::fflush(file_) != 0) error = lastErrno();
  errno = 0;
  // Runs even after an error, to release the stream; its own failure is reported only if nothing
  // failed earlier, so the first cause is kept.
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (error == 0 && closed != 0) error = lastErrno();
  if (inPlace_) return error;

  Unfinished& files = unfinished();
  kiv::sync::MutexLock lock(files.mutex);
  // Taking the path out claims the file. The lock stays held through the rename, so
  // removeUnfinishedFiles runs either wholly before, and is noticed here, or after, when the path
  // is gone from the set.
  if (files.paths.erase(writing_) == 0) return EINTR;  // removed by a stop signal
  if (error == 0) {
#if defined(_WIN32)
    // Without this flag the move fails when the target exists.
    if (MoveFileExA(writing_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
      error = errnoOf(GetLastError());
    }
#else
    errno = 0;
    if (std::rename(writing_.c_str(), target_.c_str()) != 0) error = lastErrno();
#endif
  }
  // The path has left the set, so the destructor would no longer remove this file.
  if (error != 0) std::remove(writing_.c_str());
  return error;
}

void removeUnfinishedFiles() {
  Unfinished& files = unfinished();
  kiv::sync::MutexLock lock(files.mutex);
  for (const std::string& path : files.paths) std::remove(path.c_str());
  // The empty set is what tells a commit under way in another thread that its temporary is gone.
  files.paths.clear();
}

}  // namespace kiv::tools
