/*
 * Keeps the generations of the search index on disk and records which one is active.
 * create_generation makes an empty one, generation_store gives the path to fill, and publish
 * flushes it and then swaps the pointer file that active_generation reads. retain_previous moves a
 * replaced generation aside, and the legacy functions turn an older single store into a generation
 * and clear up after it. The state is the directory tree under the root, so the order of flushes
 * and renames is what keeps it whole across a crash. Layout paths are inspected without following
 * links before use.
 */
#include "graph_server/search_index/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph_server::search_index {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view generation_prefix = "generation-";
// Names the files that publish writes before renaming them over the pointer;
// remove_stale_pointer_files recognises leftovers by it.
constexpr std::string_view pointer_prefix = ".active-next-";
// A legacy store is the file of this name plus its sidecars, whose names continue it.
constexpr std::string_view legacy_prefix = "active";
// A pointer holds one generation name; anything longer is not one.
constexpr std::size_t pointer_max_bytes = 4096;
// Directories and files hold a copy of the user's graph.
constexpr mode_t directory_mode = 0700;
constexpr mode_t file_mode = 0600;

// Reads errno, so it has to be called before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An I/O error that names the call and the path it failed on.
ChainedError io_error(std::string_view what, const fs::path& path, std::error_code code) {
  return ChainedError(fmt::format("{} {}: {}", what, path.string(), code.message()));
}

// Only a missing entry counts; other failures, such as a denied permission, stay errors.
bool is_absent(std::error_code code) { return code == std::errc::no_such_file_or_directory; }

ChainedError not_confined(const fs::path& path) {
  return ChainedError("Dodovad directory is not a confined plain directory: " + path.string());
}

ChainedError outside_layout() { return ChainedError("Dodovad generation is outside its store layout"); }

// "{digits}-{digits}", as the process identifier and the clock give them.
bool is_unique_suffix(std::string_view text) noexcept {
  // Splits at the first dash, so "4242-17" passes while "4242-17-3" fails, its second part holding
  // a dash.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const auto digits = [](std::string_view part) {
    // Twenty digits are enough for any unsigned 64-bit number.
    return !part.empty() && part.size() <= 20 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(text.substr(0, dash)) && digits(text.substr(dash + 1));
}

std::string unique_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch would give a minus sign, which is_unique_suffix refuses, so such
  // a time becomes 0.
  return fmt::format("{}-{}", ::getpid(), nanoseconds < 0 ? 0 : nanoseconds);
}

std::string name_of(const fs::path& path) { return path.filename().native(); }

// Owns one file descriptor and closes it at the end of the scope. Being neither copyable nor
// movable, it cannot lead to a second close of the same number. A negative value stands for a
// failed open.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now, reporting what close reports.
  std::error_code close() noexcept {
    // Given up before the close, so the destructor does not close the number again, even when this
    // close fails.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// Flushes a descriptor to storage and starts again when a signal interrupts the call. An empty
// code means success.
std::error_code full_sync(int fd) noexcept {
#ifdef __APPLE__
  // fsync alone leaves the data in the drive's cache on macOS.
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return last_error();
  }
#else
  while (::fsync(fd) == -1) {
    if (errno != EINTR) return last_error();
  }
#endif
  return {};
}

// Opens the path just to flush it; reading access is enough for that and also works for
// directories, which cannot be opened for writing. The caller's flags narrow what may be opened.
Done sync_opened(const fs::path& path, int flags) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return std::unexpected(io_error("open for sync", path, last_error()));
  if (auto failed = full_sync(fd.get())) return std::unexpected(io_error("sync", path, failed));
  if (auto failed = fd.close()) return std::unexpected(io_error("close", path, failed));
  return {};
}

// The kind of entry at `path`, not following a final link; not_found when absent.
std::expected<fs::file_type, std::error_code> own_kind(const fs::path& path) {
  std::error_code code;
  const auto status = fs::symlink_status(path, code);
  // Absence is an answer here and not a failure, whether the library reports it through the code
  // or through the type.
  if (code && !is_absent(code)) return std::unexpected(code);
  return code ? fs::file_type::not_found : status.type();
}

// Metadata readable, following links.
bool exists_following(const fs::path& path) {
  struct stat ignored {};
  return ::stat(path.c_str(), &ignored) == 0;
}

// Any failure to look counts as not being a directory.
bool is_directory_following(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

Done make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), directory_mode) == 0) return {};
  return std::unexpected(io_error("create directory", path, last_error()));
}

// Creates `path` and its missing parents; an existing directory is fine.
Done make_directories(const fs::path& path) {
  if (::mkdir(path.c_str(), directory_mode) == 0) return {};
  const auto code = last_error();
  // A link to a directory passes here as well, so the callers run ensure_plain_directory on the
  // result where links are not allowed.
  if (code == std::errc::file_exists && is_directory_following(path)) return {};
  // Only a missing parent is worth a recursion. The other two tests end it at the top, where a
  // path has no parent of its own left to create.
  if (!is_absent(code) || !path.has_relative_path() || path.parent_path() == path) {
    return std::unexpected(io_error("create directory", path, code));
  }
  // For a/b/c with only "a" present, the first try fails, this call creates a/b, and the try below
  // creates c.
  if (auto parent = make_directories(path.parent_path()); !parent) return parent;
  if (::mkdir(path.c_str(), directory_mode) == 0) return {};
  const auto again = last_error();
  // Someone else may have created it since the first try, which is as good as creating it here.
  if (again == std::errc::file_exists && is_directory_following(path)) return {};
  return std::unexpected(io_error("create directory", path, again));
}

// Reads the whole listing before returning, so callers can remove or rename entries without
// disturbing a running iteration.
std::expected<std::vector<fs::directory_entry>, ChainedError> list(const fs::path& directory) {
  std::vector<fs::directory_entry> entries;
  std::error_code code;
  fs::directory_iterator it(directory, code);
  // A failed increment ends the loop too; the check after it keeps a partial listing from passing
  // as complete.
  for (; !code && it != fs::directory_iterator(); it.increment(code)) entries.push_back(*it);
  if (code) return std::unexpected(io_error("list", directory, code));
  return entries;
}

Done write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // One call may take fewer bytes than it was given, so the view shrinks by what was written
    // until nothing is left.
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", path, last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Copies one regular file into a new file and flushes the copy.
Done copy_file_synced(const fs::path& source, const fs::path& destination) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return std::unexpected(io_error("open", source, last_error()));
  // Creation is exclusive: an existing destination is an error and is never overwritten.
  Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode));
  if (!out.valid()) return std::unexpected(io_error("create", destination, last_error()));
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const auto got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", source, last_error()));
    }
    if (got == 0) break;
    auto wrote = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)), destination);
    if (!wrote) return wrote;
  }
  // Flushed and closed explicitly, because an error that shows up only then would be lost in the
  // destructor.
  if (auto failed = full_sync(out.get())) return std::unexpected(io_error("sync", destination, failed));
  if (auto failed = out.close()) return std::unexpected(io_error("close", destination, failed));
  return {};
}

// Bytes at the end of `text` that begin a scalar whose rest is still to come.
std::size_t incomplete_tail(std::string_view text) noexcept {
  // Walks back over continuation bytes to the lead byte, at most three steps, since a scalar has
  // four bytes at most. For a text ending in E2 82, the lead E2 is found at back = 2 and needs 3,
  // so 2 bytes are held back; with AC added it is complete and the answer is 0.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t needs = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return needs > back ? back : 0;
  }
  return 0;
}

// Whether the whole file is UTF-8 text, read piece by piece: a legacy
// database can be large.
std::expected<bool, ChainedError> holds_utf8_text(const fs::path& path) {
  Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(io_error("open", path, last_error()));
  // Holds what is not yet judged: the held-back tail of one piece, at most three bytes, followed
  // by the next piece.
  std::string pending;
  std::vector<char> buffer(1u << 16);
  for (;;) {
    const auto got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, last_error()));
    }
    // A tail still waiting at the end of the file is a cut-off scalar and makes the text invalid;
    // an empty file counts as valid.
    if (got == 0) return text::is_valid_utf8(pending);
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    const auto keep = incomplete_tail(pending);
    // Only the complete part is judged, so a scalar split between two reads is not mistaken for a
    // bad byte.
    if (!text::is_valid_utf8(std::string_view(pending).substr(0, pending.size() - keep))) return false;
    pending.erase(0, pending.size() - keep);
  }
}

// A pointer that cannot be used stops the opening; the way out is to let
// the index be rebuilt.
std::string rebuild_hint(const StoreLayout& layout) {
  return fmt::format(" (moving the index directory {} aside rebuilds it from SQLite)", layout.root.string());
}

// Removes every generation in `directory` but `keep`.
Done keep_only(const fs::path& directory, std::string_view keep) {
  auto entries = list(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto name = name_of(entry.path());
    // Entries whose names are not of the generation form are left alone.
    if (name == keep || !is_generation_name(name)) continue;
    auto kind = own_kind(entry.path());
    if (!kind) return std::unexpected(io_error("inspect", entry.path(), kind.error()));
    // Looks at the entry itself, so a link with a generation's name is skipped and its target is
    // not emptied.
    if (*kind != fs::file_type::directory) continue;
    std::error_code code;
    fs::remove_all(entry.path(), code);
    if (code) return std::unexpected(io_error("remove", entry.path(), code));
  }
  return sync_directory(directory);
}

}  // namespace

// Accepts "generation-4242-17" and refuses "generation-" or "generation-new". What passes has only
// digits and a dash after the prefix, so it can be joined to a directory without leading out of
// it.
bool is_generation_name(std::string_view name) noexcept {
  return name.starts_with(generation_prefix) && is_unique_suffix(name.substr(generation_prefix.size()));
}

// Fails for an absent path, for a file and for a link, even one that leads to a directory.
Done ensure_plain_directory(const fs::path& path) {
  std::error_code code;
  const auto status = fs::symlink_status(path, code);
  if (code) return std::unexpected(ChainedError(code.message()).context("inspect Dodovad directory " + path.string()));
  if (status.type() != fs::file_type::directory) return std::unexpected(not_confined(path));
  return {};
}

// Passes when nothing is there, so it can be asked about paths that are yet to be created.
Done reject_symlink_if_present(const fs::path& path) {
  auto kind = own_kind(path);
  if (!kind) return std::unexpected(io_error("inspect", path, kind.error()));
  if (*kind == fs::file_type::symlink) {
    return std::unexpected(ChainedError("Dodovad path must not be a symlink: " + path.string()));
  }
  return {};
}

Done sync_file(const fs::path& path) { return sync_opened(path, 0); }

// Flushes the directory's own entries, which is what makes names created, renamed or removed in it
// last through a crash; the files' contents need their own flush.
Done sync_directory(const fs::path& path) {
  if (auto plain = ensure_plain_directory(path); !plain) return plain;
  return sync_opened(path, O_DIRECTORY | O_NOFOLLOW);
}

// Flushes everything below the path first and the directory itself last. Only plain files and
// directories may occur; a link or another kind of entry stops the walk with an error, which also
// stops publish.
Done sync_tree(const fs::path& path) {
  if (auto plain = ensure_plain_directory(path); !plain) return plain;
  auto entries = list(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    auto kind = own_kind(entry.path());
    if (!kind) return std::unexpected(io_error("inspect", entry.path(), kind.error()));
    Done synced;
    switch (*kind) {
      case fs::file_type::directory:
        synced = sync_tree(entry.path());
        break;
      case fs::file_type::regular:
        synced = sync_file(entry.path());
        break;
      case fs::file_type::symlink:
        return std::unexpected(ChainedError("Dodovad generation contains a symlink"));
      default:
        return std::unexpected(ChainedError("Dodovad generation contains an unsupported file type"));
    }
    if (!synced) return synced;
  }
  return sync_directory(path);
}

// Copies a tree, flushing each file as it is written and each directory after its entries. The
// destination must not exist yet, and a failure leaves what was copied so far in place.
Done copy_generation(const fs::path& source, const fs::path& destination) {
  if (auto plain = ensure_plain_directory(source); !plain) return plain;
  if (auto made = make_directory(destination); !made) return made;
  auto entries = list(source);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto target = destination / entry.path().filename();
    auto kind = own_kind(entry.path());
    if (!kind) return std::unexpected(io_error("inspect", entry.path(), kind.error()));
    Done copied;
    switch (*kind) {
      case fs::file_type::directory:
        copied = copy_generation(entry.path(), target);
        break;
      case fs::file_type::regular:
        copied = copy_file_synced(entry.path(), target);
        break;
      case fs::file_type::symlink:
        return std::unexpected(ChainedError("Dodovad generation contains an unsupported symlink"));
      default:
        return std::unexpected(ChainedError("Dodovad generation contains an unsupported file type"));
    }
    if (!copied) return copied;
  }
  return sync_directory(destination);
}

// The suffix is appended to the whole file name: "/data/graph.db" gives "/data/graph.db.dodovad",
// in the same parent directory.
StoreLayout StoreLayout::beside(const fs::path& graph_store) {
  return StoreLayout{.root = fs::path(graph_store.native() + ".dodovad")};
}

// Three outcomes: no pointer gives an empty value, a pointer that cannot be used gives an error,
// and a usable one gives the generation's path. That path may name a directory that no longer
// exists.
MaybePathOrError StoreLayout::active_generation() const {
  const auto path = pointer();
  const auto unusable = [&](std::string message) { return ChainedError(std::move(message) + rebuild_hint(*this)); };
  auto kind = own_kind(path);
  if (!kind) {
    return std::unexpected(ChainedError(kind.error().message())
                               .context("read active Dodovad generation " + path.string() + rebuild_hint(*this)));
  }
  if (*kind == fs::file_type::not_found) return std::nullopt;
  if (*kind == fs::file_type::symlink)
    return std::unexpected(unusable("Dodovad path must not be a symlink: " + path.string()));

  const auto read_failed = [&](std::string cause) {
    return ChainedError(std::move(cause))
        .context("read active Dodovad generation " + path.string() + rebuild_hint(*this));
  };
  // The kind was checked a moment ago; refusing links again here covers a path replaced in
  // between.
  Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) {
    const auto code = last_error();
    // Gone between the two looks: no pointer, as if never there.
    if (is_absent(code)) return std::nullopt;
    return std::unexpected(read_failed(code.message()));
  }
  // One byte over the limit, so a file that is too long fills the buffer and is told apart from
  // one of exactly the permitted length.
  std::string content(pointer_max_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const auto got = ::read(in.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(last_error().message()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  if (filled > pointer_max_bytes) {
    return std::unexpected(unusable("active Dodovad generation pointer is invalid: " + path.string()));
  }
  if (!text::is_valid_utf8(content)) return std::unexpected(read_failed("the pointer is not UTF-8 text"));

  // Only a name of the shape this module writes: no separator, no "..",
  // nothing that could lead out of "generations".
  const auto name = text::trim_white_space(content);
  // The trimming has removed the newline that publish writes after the name.
  if (!is_generation_name(name)) {
    return std::unexpected(unusable("active Dodovad generation pointer is invalid: " + path.string()));
  }
  auto generation = generations() / name;
  if (auto valid = validate_generation_reference(generation); !valid) return std::unexpected(std::move(valid.error()));
  return generation;
}

// Makes an empty generation directory and returns its path; the pointer is not touched, so the
// active generation stays the same until publish.
PathOrError StoreLayout::create_generation() const {
  if (auto checked = reject_symlink_if_present(root); !checked) return std::unexpected(std::move(checked.error()));
  if (auto made = make_directories(generations()); !made) return std::unexpected(std::move(made.error()));
  // make_directories accepts a link to a directory, so both levels are checked again before
  // anything is put into them.
  if (auto plain = ensure_plain_directory(root); !plain) return std::unexpected(std::move(plain.error()));
  if (auto plain = ensure_plain_directory(generations()); !plain) return std::unexpected(std::move(plain.error()));
  auto generation = generations() / (std::string(generation_prefix) + unique_suffix());
  if (exists_following(generation)) return std::unexpected(ChainedError("new Dodovad generation already exists"));
  // The creation fails if the name has been taken since the look above, so two callers cannot end
  // up sharing one directory.
  if (auto made = make_directory(generation); !made) return std::unexpected(std::move(made.error()));
  if (auto synced = sync_directory(generations()); !synced) return std::unexpected(std::move(synced.error()));
  return generation;
}

// Checks that a path is one this layout could hand out: directly inside the generations directory,
// with a generation's name, and neither it nor its store a link.
Done StoreLayout::validate_generation_reference(const fs::path& generation) const {
  if (auto plain = ensure_plain_directory(generations()); !plain) return plain;
  // The name as well as the parent: "generations/.." has the right parent.
  if (!generation.has_parent_path() || generation.parent_path() != generations() ||
      !is_generation_name(name_of(generation))) {
    return std::unexpected(outside_layout());
  }
  auto kind = own_kind(generation);
  if (!kind) return std::unexpected(io_error("inspect", generation, kind.error()));
  // A missing generation is still a valid reference; validate_generation_path is the stricter
  // check that wants it to exist.
  if (*kind == fs::file_type::not_found) return {};
  if (*kind != fs::file_type::directory) return std::unexpected(not_confined(generation));
  return reject_symlink_if_present(generation / "store");
}

Done StoreLayout::validate_generation_path(const fs::path& generation) const {
  if (auto reference = validate_generation_reference(generation); !reference) return reference;
  return ensure_plain_directory(generation);
}

std::expected<GenerationStore, ChainedError> StoreLayout::generation_store(const fs::path& generation) const {
  if (auto valid = validate_generation_path(generation); !valid) return std::unexpected(std::move(valid.error()));
  auto store = generation / "store";
  // Nothing at the store path means a new store. A link there was already refused by the
  // validation above.
  const bool is_new = !exists_following(store);
  return GenerationStore{.path = std::move(store), .is_new = is_new};
}

// Makes a generation the active one. Its files and its directory entry are flushed before the
// pointer is written, so after a crash the pointer cannot name a generation whose data never
// reached the disk.
Done StoreLayout::publish(const fs::path& generation) const {
  if (auto valid = validate_generation_path(generation); !valid) return valid;
  if (auto synced = sync_tree(generation); !synced) return synced;
  if (auto synced = sync_directory(generations()); !synced) return synced;
  const auto name = name_of(generation);
  if (!text::is_valid_utf8(name)) return std::unexpected(ChainedError("Dodovad generation has no portable name"));
  if (generation.parent_path() != generations()) return std::unexpected(outside_layout());
  if (auto made = make_directories(root); !made) return made;
  if (auto plain = ensure_plain_directory(root); !plain) return plain;

  // Written aside and renamed over the pointer, so a reader sees the old
  // name or the new one, never a part.
  const auto next = root / (std::string(pointer_prefix) + unique_suffix());
  // Exclusive creation keeps two publishers from writing into the same file.
  Descriptor out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode));
  if (!out.valid()) return std::unexpected(io_error("create", next, last_error()));
  if (auto wrote = write_all(out.get(), std::string(name) + "\n", next); !wrote) return wrote;
  if (auto failed = full_sync(out.get())) return std::unexpected(io_error("sync", next, failed));
  if (auto failed = out.close()) return std::unexpected(io_error("close", next, failed));
  // Both names lie under the store's root. Until this succeeds the former pointer stays in force,
  // and a failure leaves the side file for remove_stale_pointer_files.
  if (::rename(next.c_str(), pointer().c_str()) != 0) {
    return std::unexpected(io_error("rename onto " + pointer().string(), next, last_error()));
  }
  // Without this flush a crash could bring the former pointer back.
  return sync_directory(root);
}

// Moves a replaced generation out of the generations directory, into quarantine or rollback. A
// quarantined one is also copied to rollback, so both places hold it. In each directory written
// to, only this newest generation is kept.
Done StoreLayout::retain_previous(const fs::path& previous, bool into_quarantine) const {
  // A generation that is already gone leaves nothing to retain and is no error.
  if (!exists_following(previous)) return {};
  if (auto valid = validate_generation_path(previous); !valid) return valid;
  const auto target = into_quarantine ? quarantine() : rollback();
  if (auto made = make_directories(target); !made) return made;
  if (auto plain = ensure_plain_directory(target); !plain) return plain;
  const auto name = previous.filename();
  if (name.empty()) return std::unexpected(ChainedError("previous Dodovad generation has no name"));
  if (::rename(previous.c_str(), (target / name).c_str()) != 0) {
    return std::unexpected(io_error("rename into " + target.string(), previous, last_error()));
  }
  // The rename changed two directories, so both are flushed: the one that lost the name and the
  // one that gained it.
  if (auto synced = sync_directory(generations()); !synced) return synced;
  if (auto synced = sync_directory(target); !synced) return synced;
  if (into_quarantine) {
    if (auto made = make_directories(rollback()); !made) return made;
    if (auto plain = ensure_plain_directory(rollback()); !plain) return plain;
    // A full copy and not a link, so later changes to one leave the other as it was. It fails if
    // rollback already holds this name.
    if (auto copied = copy_generation(target / name, rollback() / name); !copied) return copied;
    if (auto synced = sync_directory(rollback()); !synced) return synced;
  }
  // Every rebuild retains a whole copy of the index; older ones would pile
  // up forever. Pruned only once the newest is safely in place.
  if (auto pruned = keep_only(target, name.native()); !pruned) return pruned;
  if (into_quarantine) return keep_only(rollback(), name.native());
  return {};
}

// Tells a legacy store from a pointer by its bytes: a file that is all UTF-8 text is taken as a
// pointer and gives an empty value. Otherwise the legacy files are copied into a new generation,
// whose path is returned unpublished, and the originals stay where they are.
MaybePathOrError StoreLayout::snapshot_legacy_active() const {
  if (!exists_following(pointer())) return std::nullopt;
  auto text = holds_utf8_text(pointer());
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) return std::nullopt;

  auto generation = create_generation();
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto entries = list(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto name = name_of(entry.path());
    if (!text::is_valid_utf8(name) || name.size() < legacy_prefix.size() || !name.starts_with(legacy_prefix)) continue;
    auto kind = own_kind(entry.path());
    if (!kind) return std::unexpected(io_error("inspect", entry.path(), kind.error()));
    // A link fails the whole snapshot, since leaving it out could give an incomplete store;
    // directories and other kinds are passed over.
    if (*kind == fs::file_type::symlink)
      return std::unexpected(ChainedError("legacy Dodovad store contains a symlink"));
    if (*kind != fs::file_type::regular) continue;
    // Only the prefix changes: "active" becomes "store" and "active-wal" becomes "store-wal", so
    // sidecars still match their main file.
    const auto copy = *generation / ("store" + std::string(name.substr(legacy_prefix.size())));
    if (auto copied = copy_file_synced(entry.path(), copy); !copied) return std::unexpected(std::move(copied.error()));
  }
  if (auto synced = sync_directory(*generation); !synced) return std::unexpected(std::move(synced.error()));
  return generation;
}

// Deletes the files that sat beside the legacy store. A snapshot needs them, so this belongs after
// snapshot_legacy_active has copied them.
Done StoreLayout::remove_legacy_sidecars() const {
  auto entries = list(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto name = name_of(entry.path());
    // A name must be longer than the prefix: "active-wal" goes, while "active" itself stays. Files
    // still waiting to be renamed start with a dot and do not match.
    if (!text::is_valid_utf8(name) || name.size() <= legacy_prefix.size() || !name.starts_with(legacy_prefix)) continue;
    auto kind = own_kind(entry.path());
    if (!kind) return std::unexpected(io_error("inspect", entry.path(), kind.error()));
    if (*kind != fs::file_type::regular) continue;
    std::error_code code;
    fs::remove(entry.path(), code);
    if (code) return std::unexpected(io_error("remove", entry.path(), code));
  }
  return sync_directory(root);
}

// Clears side files left by a publish that stopped before its rename. It must not run beside a
// publish on the same root, whose file it would take away before the rename.
Done StoreLayout::remove_stale_pointer_files() const {
  auto kind = own_kind(root);
  if (!kind) return std::unexpected(io_error("inspect", root, kind.error()));
  if (*kind == fs::file_type::not_found) return {};
  if (auto plain = ensure_plain_directory(root); !plain) return plain;
  auto entries = list(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bool removed = false;
  for (const auto& entry : *entries) {
    const auto name = name_of(entry.path());
    // The suffix has to match as well, so a file that merely shares the prefix is kept.
    if (!name.starts_with(pointer_prefix) || !is_unique_suffix(name.substr(pointer_prefix.size()))) continue;
    auto entry_kind = own_kind(entry.path());
    if (!entry_kind) return std::unexpected(io_error("inspect", entry.path(), entry_kind.error()));
    if (*entry_kind != fs::file_type::regular) continue;
    std::error_code code;
    fs::remove(entry.path(), code);
    if (code) return std::unexpected(io_error("remove", entry.path(), code));
    removed = true;
  }
  // With nothing removed the directory has not changed, and the flush is spared.
  if (!removed) return {};
  return sync_directory(root);
}

}  // namespace vostrek::graph_server::search_index
