/*
 * Hashes or copies one file of a repository while another process may be rewriting it. Both entry
 * points take the same path: a first open records the file's state, a second open must show that
 * state and is the one read, and a third open at the end must show it again. The first state is
 * what both later ones are compared with, so it has to be taken before a byte is read. The
 * deadline is checked before the first open, before each read and before the final comparison.
 */
#include "app_server/environment/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace vostrek::app_server::environment {

namespace {

constexpr std::size_t chunk_size = 65536;

// Owns one descriptor, with -1 for none. Declaring the move operations removes copying, so a
// descriptor is closed once, by its last holder.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t type = 0;
  timespec modified{};
};

// Git replaces its index by renaming a finished lock file over it, which shows as a new inode; a
// rewrite in place shows in size or modification time. The type is left out, so callers test it on
// the newer state themselves.
bool same_file(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

struct Opened {
  File file;
  FileState state;
};

// The errno of the failed open or fstat.
std::expected<Opened, int> open_snapshot(const std::string& path) {
  // A final symbolic link fails here with ELOOP and so counts as a read failure, not as a missing
  // file.
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat info {};
  // The errno value is copied into the result before the destructor of file calls close, which
  // could overwrite it.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  return Opened{std::move(file), FileState{info.st_dev, info.st_ino, info.st_size,
                                           static_cast<mode_t>(info.st_mode & S_IFMT), info.st_mtim}};
}

bool bounded_regular(const FileState& state, std::uint64_t bound) {
  return state.type == S_IFREG && static_cast<std::uint64_t>(state.size) <= bound;
}

GitResult<void> check_deadline(Clock::time_point deadline) {
  auto left = remaining_until(deadline);
  if (!left) return std::unexpected(std::move(left.error()));
  return {};
}

// The second, reading handle of a file first seen as `first`.
GitResult<Opened> reopen_same(const std::string& path, const FileState& first, std::uint64_t bound) {
  auto second = open_snapshot(path);
  if (!second) return std::unexpected(GitRunError::read_failed_errno(second.error()));
  if (!bounded_regular(second->state, bound) || !same_file(first, second->state)) {
    return std::unexpected(GitRunError::read_failed("Git snapshot storage changed before it was opened"));
  }
  return std::move(*second);
}

// Reads `file` to its end in chunks, handing each to `sink`.
template <typename Sink>
GitResult<void> read_chunks(const File& file, std::uint64_t bound, Clock::time_point deadline, Sink&& sink) {
  std::array<char, chunk_size> chunk;
  std::uint64_t total = 0;
  for (;;) {
    if (auto on_time = check_deadline(deadline); !on_time) return on_time;
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(GitRunError::read_failed_errno(errno));
    }
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    // The file may have grown since fstat, so the bytes really read are counted too, before the
    // sink sees them. With a bound of 262144, four full chunks pass and one more byte is refused.
    if (total > bound) return std::unexpected(GitRunError::output_too_large());
    if (auto sunk = sink(std::string_view(chunk.data(), static_cast<std::size_t>(got))); !sunk) return sunk;
  }
}

// Opening by path again, instead of asking the handle just read, also catches a new file put under
// the same name. No bound is needed, since an equal size was already within it.
GitResult<void> check_unchanged(const std::string& path, const FileState& first, std::string_view sentence) {
  auto last = open_snapshot(path);
  if (!last) return std::unexpected(GitRunError::read_failed_errno(last.error()));
  if (last->state.type != S_IFREG || !same_file(first, last->state)) {
    return std::unexpected(GitRunError::read_failed(std::string(sentence)));
  }
  return {};
}

}  // namespace

GitResult<void> hash_snapshot_file(const std::string& path, text::Sha256Hasher& hasher, bool required,
                                   Clock::time_point deadline) {
  if (auto on_time = check_deadline(deadline); !on_time) return on_time;
  auto first = open_snapshot(path);
  if (!first) {
    // Only ENOENT at this first open counts as absent; a file that vanishes later is an error. The
    // marker keeps an absent file apart from an empty one, which feeds nothing.
    if (!required && first.error() == ENOENT) {
      hasher.update("missing");
      return {};
    }
    return std::unexpected(GitRunError::read_failed_errno(first.error()));
  }
  if (!bounded_regular(first->state, index_file_bound)) {
    return std::unexpected(GitRunError::read_failed("Git index snapshot is not a bounded regular file"));
  }
  if (auto on_time = check_deadline(deadline); !on_time) return on_time;
  auto second = reopen_same(path, first->state, index_file_bound);
  if (!second) return std::unexpected(std::move(second.error()));
  // Bytes enter the hasher before the final check has passed, so after an error the caller must
  // discard the hasher's state.
  auto read = read_chunks(second->file, index_file_bound, deadline, [&](std::string_view bytes) -> GitResult<void> {
    hasher.update(bytes);
    return {};
  });
  if (!read) return read;
  if (auto on_time = check_deadline(deadline); !on_time) return on_time;
  return check_unchanged(path, first->state, "Git index snapshot changed while it was hashed");
}

GitResult<bool> copy_snapshot_file(const std::string& source, const std::string& destination, std::uint64_t bound,
                                   bool required, Clock::time_point deadline) {
  if (auto on_time = check_deadline(deadline); !on_time) return std::unexpected(std::move(on_time.error()));
  auto first = open_snapshot(source);
  if (!first) {
    if (!required && first.error() == ENOENT) return false;
    return std::unexpected(GitRunError::read_failed_errno(first.error()));
  }
  if (static_cast<std::uint64_t>(first->state.size) > bound) return std::unexpected(GitRunError::output_too_large());
  if (first->state.type != S_IFREG) {
    return std::unexpected(GitRunError::read_failed("Git snapshot storage is not a regular file"));
  }
  auto second = reopen_same(source, first->state, bound);
  if (!second) return std::unexpected(std::move(second.error()));
  // The destination is created or truncated only once the source has passed both opens. A failure
  // after this point leaves it behind, so only a true result vouches for its content.
  File out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(GitRunError::read_failed_errno(errno));
  auto copied = read_chunks(second->file, bound, deadline, [&](std::string_view bytes) -> GitResult<void> {
    // A write may take fewer bytes than offered: if 40000 of 65536 go out, the loop offers the
    // remaining 25536.
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(out.get(), bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(GitRunError::read_failed_errno(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
  });
  if (!copied) return std::unexpected(std::move(copied.error()));
  // The copy keeps the source's modification time: Git trusts index entries
  // older than the index file itself, so a fresh time on a copied index
  // would hide an edit made in the same second as the last index write.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, first->state.modified};
  // This has to follow the last write, which would set a fresh modification time again.
  if (::futimens(out.get(), times) != 0) return std::unexpected(GitRunError::read_failed_errno(errno));
  if (auto on_time = check_deadline(deadline); !on_time) return std::unexpected(std::move(on_time.error()));
  if (auto same = check_unchanged(source, first->state, "Git snapshot storage changed while it was copied"); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return true;
}

}  // namespace vostrek::app_server::environment
