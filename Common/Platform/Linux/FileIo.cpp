/*
 * Thin wrappers over the POSIX file calls: each retries interrupted calls where it loops, opens
 * descriptors close-on-exec, and refuses a symbolic link as the last path component when it
 * creates or opens for writing. The "At" variants resolve a name inside an already open folder
 * descriptor, so later calls act on the same folder even if the path to it changes. ReadSmallFile
 * combines the open, FileStatus and ReadAt steps into a bounded whole-file read, and errors are
 * left in errno for LastFileError.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

// write may take fewer bytes than asked, so the loop advances through the buffer until all are
// written; a zero-byte write counts as failure so the loop cannot spin. On false, some leading
// part may already be written.
bool WriteFully(int fd, const void* data, size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// pread leaves the descriptor's file offset untouched, so readers at different offsets can share
// one descriptor; 0 means the offset is at or past the end of the file.
int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset) noexcept {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int64_t>(n);
  }
}

void CloseFile(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

int OpenAppendFile(const std::string& path) noexcept {
  // O_APPEND makes every write land at the current end even with other writers. A new file gets
  // mode 0644, reduced by the umask.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int OpenAppendFileAt(int folderFd, const std::string& name) noexcept {
  // O_NONBLOCK keeps the open from blocking when a FIFO sits under that name.
  return ::openat(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

int CreatePrivateFile(const std::string& path, bool readable) noexcept {
  return CreatePrivateFileAt(AT_FDCWD, path, readable);
}

// O_TRUNC empties an existing file; a new one gets mode 0600, so only the owner can read it.
int CreatePrivateFileAt(int folderFd, const std::string& name, bool readable) noexcept {
  const int access = readable ? O_RDWR : O_WRONLY;
  return ::openat(folderFd, name.c_str(), access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Unlike CreatePrivateFileAt, existing content is kept. The fstat check refuses a FIFO, device or
// folder, and a file that another user owns and that was already there under that name.
int OpenRewriteFileAt(int folderFd, const std::string& name) noexcept {
  int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ftruncate either cuts the file or extends it with zero bytes.
bool SetFileLength(int fd, uint64_t length) noexcept {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileStatus(int fd, uint64_t* size, bool* isRegular) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  *isRegular = S_ISREG(st.st_mode);
  return true;
}

bool PathExists(const std::string& path) noexcept {
  struct stat st {};
  // An empty path gives false without calling stat; stat follows links, so a link to an existing
  // target counts as existing.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out) {
  out->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO; FileStatus then rejects anything that is not
  // a regular file. A file that cannot be opened gives false; a refused or unreadable file leaves
  // out empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  uint64_t size = 0;
  bool regular = false;
  bool ok = FileStatus(fd, &size, &regular) && regular && size <= maxBytes;
  if (ok) {
    // One byte more than the size told: a file that grew meanwhile is
    // refused rather than cut.
    out->resize(static_cast<size_t>(size) + 1);
    size_t got = 0;
    for (;;) {
      // The offset passed is got. Example: a 10-byte file gets an 11-byte buffer; 10 bytes are
      // read, the next read returns 0 and the result is resized to 10. Had the file grown, got
      // would reach 11 and the read is refused.
      const int64_t n = ReadAt(fd, out->data() + got, out->size() - got, got);
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == out->size()) {
        ok = false;
        break;
      }
    }
    out->resize(got);
  }
  CloseFile(fd);
  if (!ok) out->clear();
  return true;
}

std::string CurrentDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    // Returning c_str() cuts the string at getcwd's terminator, dropping the unused buffer. ERANGE
    // means the path did not fit, so the buffer doubles (4096, then 8192, and so on); any other
    // error gives "".
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
}

bool RemoveFile(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool RemoveFileAt(int folderFd, const std::string& name) noexcept {
  return ::unlinkat(folderFd, name.c_str(), 0) == 0;
}

int OpenFolder(const std::string& path) noexcept {
  // A trailing "/" would make the kernel resolve a link in the last
  // component despite O_NOFOLLOW.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  try {
    return ::open(path.substr(0, end).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } catch (...) {
    return -1;
  }
}

// CLOCK_MONOTONIC ignores changes to the wall clock. Example: tv_sec 2 and tv_nsec 5 give
// 2000000005.
int64_t MonotonicNanoseconds() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int LastFileError() noexcept { return errno; }

}  // namespace corvane::platform
