/*
 * Counts the lines and files changed in a Git work tree while reading a private copy of its index.
 * IndexShadow::create builds a small temporary repository that holds copies of the index, any
 * shared index and the info files, and its destructor deletes it. Diffs and listings then run
 * against that copy, and their NUL-separated output is parsed strictly: a malformed record fails
 * the whole result. The commands and copies are given a single deadline by their caller. Two
 * further checks tell whether tracked paths use content filters or contain initialized submodules.
 */
#include "app_server/environment/change_summary.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace vostrek::app_server::environment {

namespace {

namespace fs = std::filesystem;

// Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Bytes outside A to
// Z must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Git config exits with 1 and prints nothing when a key has no value. Other failures have other
// codes or output and must not pass for an unset key.
bool unset_config_answer(const GitOutput& output) { return output.exit_code == 1 && output.stdout_bytes.empty(); }

// Splits NUL-terminated output (final NUL dropped) at every NUL.
std::vector<std::string_view> split_nul(std::string_view bytes) {
  // An empty input gives one empty part, not none, so callers test for empty output first. They
  // also drop the final NUL, since "a\0b\0" would otherwise give a third, empty part.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto end = bytes.find('\0');
    parts.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return parts;
    bytes.remove_prefix(end + 1);
  }
}

// A fresh folder under TMPDIR (else /tmp).
GitResult<std::string> make_shadow_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/vostrek-git-shadow-XXXXXX";
  // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
  // and is itself the result. The folder is created for its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(GitRunError::read_failed_errno(errno));
  return pattern;
}

GitResult<std::string> read_private_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(GitRunError::read_failed("could not read " + path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; bad() singles out a real read error, which would
  // otherwise pass for a short file.
  if (in.bad()) return std::unexpected(GitRunError::read_failed("could not read " + path));
  return bytes;
}

// The caller must make sure that four bytes exist at the offset. The bytes 00 00 01 02 give 258.
// The cast to unsigned keeps a byte above 127 from spreading its sign into the higher bits.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void add_setting(GitSafetyOverrides& overrides, std::string key, std::string value) {
  overrides.config_overrides.emplace_back(std::move(key), std::move(value));
}

GitResult<void> write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because buffered bytes may reach the disk only now and a full disk
  // would show up here.
  out.close();
  if (!out) return std::unexpected(GitRunError::read_failed("could not write " + path));
  return {};
}

// A folder that already exists is an error too; create makes these inside a fresh directory.
GitResult<void> make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(GitRunError::read_failed_errno(errno));
  return {};
}

constexpr std::string_view sha1_config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
// Git honours the objectFormat extension from repository format version 1 on, so the version
// differs from the SHA-1 text as well.
constexpr std::string_view sha256_config =
    "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectFormat = sha256\n";

}  // namespace

// External diff and textconv programs are switched off, so the counts come from Git's own
// comparison. The submodule mode is given as an option because an option takes precedence over
// configuration. The extra arguments come before "--", so a revision among them is not read as a
// path.
PreparedCommand shadow_diff_command(const std::string& root, const std::string& shadow_directory,
                                    const std::string& object_directory, const GitSafetyOverrides& overrides,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"diff",
                                     "--numstat",
                                     "-z",
                                     "--no-ext-diff",
                                     "--no-textconv",
                                     "--ignore-submodules=" + effective_ignore_submodules(overrides.config_overrides)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.emplace_back("--");
  return shadow_diff_form(root, shadow_directory, object_directory, overrides, arguments);
}

// Walks the index by its binary layout, without Git, to learn two facts that lie in the extensions
// after the last entry. Every entry must be stepped over to get there, because entries vary in
// length and no offset is stored up front. Returns nullopt as soon as a length or signature does
// not fit.
std::optional<IndexFacts> read_index_facts(std::string_view bytes, std::size_t hash_size) {
  // Twelve bytes of header and the trailing checksum are the least an index can hold. The checksum
  // is not verified; it only marks where the content ends.
  if (bytes.size() < 12 + hash_size || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian_32(bytes, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian_32(bytes, 8);
  const std::size_t end = bytes.size() - hash_size;
  // ctime, mtime, dev, ino, mode, uid, gid and size, the object name, the flags.
  const std::size_t fixed = 40 + hash_size + 2;
  std::size_t at = 12;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    // Tested before the flags are read, since they are the last two of these bytes: offsets 60 and
    // 61 of an entry with 20-byte names, where the fixed part is 62 long.
    if (at + fixed > end) return std::nullopt;
    const auto flags = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at + fixed - 2]) << 8) |
                                                  static_cast<unsigned char>(bytes[at + fixed - 1]));
    std::size_t name = at + fixed;
    // This bit announces two more bytes of flags, which exist from version 3 on; without the step
    // the path would be read two bytes early.
    if ((flags & 0x4000) != 0) {
      if (version < 3) return std::nullopt;
      name += 2;
    }
    if (version == 4) {
      // The length of the previous name to keep, as Git's varint.
      while (name < end && (static_cast<unsigned char>(bytes[name]) & 0x80) != 0) ++name;
      // Steps over the last byte of the number, the one with a clear high bit. If the loop ran
      // into the end instead, this goes one past it and the next test refuses the file.
      ++name;
    }
    if (name > end) return std::nullopt;
    const auto nul = bytes.find('\0', name);
    // A NUL found inside the trailing checksum does not end a path, so the position is compared
    // with the end of the content.
    if (nul == std::string_view::npos || nul >= end) return std::nullopt;
    if (version == 4) {
      // Version 4 entries are not padded; the next one starts right after the NUL.
      at = nul + 1;
    } else {
      // Padded with one to eight NUL bytes to a multiple of eight.
      at += ((name - at) + (nul - name) + 8) & ~std::size_t{7};
      if (at > end) return std::nullopt;
    }
  }
  IndexFacts facts;
  // An extension is a 4-byte signature, a 4-byte size and that many bytes of data. Unknown ones
  // are skipped by their size.
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const auto signature = bytes.substr(at, 4);
    const std::uint32_t size = big_endian_32(bytes, at + 4);
    // The 8 bytes were checked just above, so the subtraction cannot wrap, and the data below is
    // cut to its full length.
    if (size > end - at - 8) return std::nullopt;
    const auto data = bytes.substr(at + 8, size);
    // A split index begins this extension with the object name of its shared index, written in hex
    // in that file's name: bytes ab 01 and so on give "sharedindex.ab01...". A name of zero bytes
    // means there is no shared index.
    if (signature == "link") {
      if (data.size() < hash_size) return std::nullopt;
      const auto base = data.substr(0, hash_size);
      if (base.find_first_not_of('\0') != std::string_view::npos)
        facts.shared_index_name = "sharedindex." + hex_of(base);
    } else if (signature == "sdir") {
      facts.sparse = true;
    }
    at += 8 + size;
  }
  return facts;
}

// The directory is exchanged for an empty string because the destructor deletes whatever it names.
// A plain move leaves the source's text unspecified, and the moved-from shadow could then delete
// the folder the new one uses.
IndexShadow::IndexShadow(IndexShadow&& other) noexcept
    : root_(std::move(other.root_)),
      directory_(std::exchange(other.directory_, {})),
      objects_(std::move(other.objects_)),
      index_(std::move(other.index_)),
      shared_index_(std::move(other.shared_index_)),
      shared_index_name_(std::move(other.shared_index_name_)),
      overrides_(std::move(other.overrides_)),
      sparse_(other.sparse_) {}

IndexShadow::~IndexShadow() {
  // Empty for a moved-from shadow, or one that create had not yet given a folder. Errors of the
  // removal are dropped, as a destructor has nobody to report them to.
  if (directory_.empty()) return;
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

// Works in three stages: ask Git for the real paths and object format, build the folder and copy
// the files, then let Git read the copy back. The first stage comes before anything is put on
// disk, so a failure there leaves nothing behind.
GitResult<IndexShadow> IndexShadow::create(const std::string& root, const GitSafetyOverrides& overrides,
                                           Clock::time_point deadline) {
  // Git is asked for the path because the index need not lie in a .git folder under the root, for
  // example in a linked work tree.
  auto index = resolve_git_path(root, overrides, "index", deadline);
  if (!index) return std::unexpected(std::move(index.error()));
  auto objects = resolve_git_path(root, overrides, "objects", deadline);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto attributes = resolve_git_path(root, overrides, "info/attributes", deadline);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  auto sparse = resolve_git_path(root, overrides, "info/sparse-checkout", deadline);
  if (!sparse) return std::unexpected(std::move(sparse.error()));
  auto exclude = resolve_git_path(root, overrides, "info/exclude", deadline);
  if (!exclude) return std::unexpected(std::move(exclude.error()));

  auto format = run_git(root, {"rev-parse", "--show-object-format"}, overrides, deadline);
  if (!format) return std::unexpected(std::move(format.error()));
  if (!format->success) {
    return std::unexpected(GitRunError::read_failed("Git could not resolve the repository object format"));
  }
  const std::string object_format = trimmed(format->stdout_bytes);
  if (object_format != "sha1" && object_format != "sha256") {
    return std::unexpected(GitRunError::read_failed("Git returned an unsupported repository object format"));
  }

  auto made = make_shadow_directory();
  if (!made) return std::unexpected(std::move(made.error()));
  IndexShadow shadow;
  // Set before any other step can fail, so each early return below deletes the folder through the
  // destructor.
  shadow.directory_ = std::move(*made);
  shadow.root_ = root;
  shadow.objects_ = std::move(*objects);
  shadow.index_ = std::move(*index);
  shadow.overrides_ = overrides;
  const std::string& dir = shadow.directory_;
  // Git looks for HEAD, objects and refs when it tests whether a folder is a repository; info
  // takes the copies made below. The real object directory is kept in objects_ and handed to the
  // commands.
  for (const char* sub : {"/objects", "/refs", "/info"}) {
    if (auto made_sub = make_directory(dir + sub); !made_sub) return std::unexpected(std::move(made_sub.error()));
  }
  if (auto wrote = write_whole(dir + "/HEAD", "ref: refs/heads/vostrek-shadow\n"); !wrote) {
    return std::unexpected(std::move(wrote.error()));
  }
  if (auto wrote = write_whole(dir + "/config", object_format == "sha1" ? sha1_config : sha256_config); !wrote) {
    return std::unexpected(std::move(wrote.error()));
  }
  auto copied_index = copy_snapshot_file(shadow.index_, dir + "/index", index_file_bound, false, deadline);
  if (!copied_index) return std::unexpected(std::move(copied_index.error()));
  // Without a copied index there is nothing to parse, and the shadow stays neither split nor
  // sparse.
  if (*copied_index) {
    // The shared index is found by the name the copied index gives, beside
    // the index, as Git finds it; Git then confirms the copy reads whole.
    auto bytes = read_private_file(dir + "/index");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The length of an object name, 20 bytes for SHA-1 and 32 for SHA-256, shifts every offset in
    // the entries, so the format has to be known first.
    const auto facts = read_index_facts(*bytes, object_format == "sha1" ? 20 : 32);
    if (!facts) return std::unexpected(GitRunError::read_failed("Git returned invalid split-index storage"));
    shadow.sparse_ = facts->sparse;
    if (!facts->shared_index_name.empty()) {
      shadow.shared_index_name_ = facts->shared_index_name;
      // The original path is kept beside the copy because repository_state reads the repository's
      // own files. The name is a fixed prefix and hex digits, so no slash can enter it and the
      // copy lands directly in the shadow folder.
      shadow.shared_index_ = (fs::path(shadow.index_).parent_path() / facts->shared_index_name).string();
      auto copied = copy_snapshot_file(shadow.shared_index_, dir + "/" + facts->shared_index_name, index_file_bound,
                                       true, deadline);
      if (!copied) return std::unexpected(std::move(copied.error()));
    }
  }
  const std::pair<const std::string*, const char*> info_files[] = {
      {&*attributes, "/info/attributes"}, {&*sparse, "/info/sparse-checkout"}, {&*exclude, "/info/exclude"}};
  for (const auto& [source, name] : info_files) {
    auto copied = copy_snapshot_file(*source, dir + name, info_file_bound, false, deadline);
    if (!copied) return std::unexpected(std::move(copied.error()));
  }

  for (auto& [key, value] : shadow.overrides_.config_overrides) {
    // Git compares the section and variable names of a key without regard to case, so the override
    // may be spelled in any way.
    if (!equals_ignoring_case(key, "core.attributesFile")) continue;
    if (!value.empty()) {
      const std::string copy = dir + "/info/global-attributes";
      auto copied = copy_snapshot_file(value, copy, info_file_bound, false, deadline);
      if (!copied) return std::unexpected(std::move(copied.error()));
      // From here on commands read the copied attributes, not the file the setting named. Without
      // a copy the setting stays as it was given.
      if (*copied) value = copy;
    }
    break;
  }
  if (shadow.sparse_) {
    // A sparse index is read as it is only under these; otherwise Git
    // expands it.
    add_setting(shadow.overrides_, "core.sparseCheckout", "true");
    add_setting(shadow.overrides_, "core.sparseCheckoutCone", "true");
    add_setting(shadow.overrides_, "index.sparse", "true");
  }

  // Runs after the settings above are in place, because listing passes them to Git.
  auto split = run_before(shadow.listing({"rev-parse", "--path-format=absolute", "--shared-index-path"}), deadline);
  if (!split) return std::unexpected(std::move(split.error()));
  if (!split->success) return std::unexpected(GitRunError::read_failed("Git could not resolve split-index storage"));
  const std::string shared_index(without_final_newline(split->stdout_bytes));
  // Git prints nothing for an index that is not split, so the expected text is then empty.
  // Otherwise it must name the copy inside the shadow folder, not the repository's own file.
  const std::string expected = shadow.shared_index_name_.empty() ? "" : dir + "/" + shadow.shared_index_name_;
  if (shared_index != expected) {
    return std::unexpected(GitRunError::read_failed("Git returned invalid split-index storage"));
  }
  return shadow;
}

// The counterpart of repository_state: the same token function, given the copies instead of the
// repository's own files. An empty second path stands for no shared index.
GitResult<text::Sha256Bytes> IndexShadow::copied_state(Clock::time_point deadline) const {
  return repository_state_token(directory_ + "/index",
                                shared_index_name_.empty() ? "" : directory_ + "/" + shared_index_name_, deadline);
}

GitResult<text::Sha256Bytes> IndexShadow::repository_state(Clock::time_point deadline) const {
  return repository_state_token(index_, shared_index_, deadline);
}

PreparedCommand IndexShadow::listing(const std::vector<std::string>& arguments) const {
  return shadow_listing_form(root_, directory_, directory_ + "/index", objects_, overrides_, arguments);
}

// Differs from listing in the index alone: a sparse shadow gets a path at which create puts no
// file.
PreparedCommand IndexShadow::attribute_query(const std::vector<std::string>& arguments) const {
  // No file of that name exists: an empty index.
  const std::string index = sparse_ ? directory_ + "/no-index" : directory_ + "/index";
  return shadow_listing_form(root_, directory_, index, objects_, overrides_, arguments);
}

// Compares the index with the base first, then the work tree with the index. Only a failure to run
// is returned as an error here; whether Git itself succeeded is left in the two outputs for the
// caller to test.
GitResult<DiffOutputs> diff_outputs(const IndexShadow& shadow, const std::string& base, Clock::time_point deadline) {
  DiffOutputs outputs;
  const auto diff = [&](const std::vector<std::string>& extra) {
    return shadow_diff_command(shadow.root(), shadow.directory(), shadow.object_directory(), shadow.overrides(), extra);
  };
  auto staged = run_before(diff({"--cached", base}), deadline);
  if (!staged) return std::unexpected(std::move(staged.error()));
  outputs.staged = std::move(*staged);
  auto unstaged = run_before(diff({}), deadline);
  if (!unstaged) return std::unexpected(std::move(unstaged.error()));
  outputs.unstaged = std::move(*unstaged);
  return outputs;
}

// Returns mode and path for the files in the copied index, with sparse directories replaced by the
// files of their trees. A path in a merge conflict is listed once per stage and so can appear more
// than once. The texts let the two callers report the same failures in their own words.
GitResult<std::vector<TrackedEntry>> tracked_entries(const IndexShadow& shadow, Clock::time_point deadline,
                                                     const TrackedListingTexts& texts) {
  const auto failure = [](std::string_view text) {
    return std::unexpected(GitRunError::read_failed(std::string(text)));
  };
  // "--sparse" keeps a sparse index's directories whole instead of
  // expanding them; their trees are listed on their own.
  auto listed = run_before(shadow.listing({"ls-files", "--sparse", "--stage", "-z"}), deadline);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::string_view output = listed->stdout_bytes;
  if (!listed->success) return failure(texts.failed);
  // A missing final NUL means the listing was cut short, so its last path cannot be relied on.
  if (!output.empty() && output.back() != '\0') return failure(texts.unterminated);
  std::vector<TrackedEntry> entries;
  if (output.empty()) return entries;
  output.remove_suffix(1);
  const auto malformed = [&] { return GitRunError::read_failed(std::string(texts.malformed)); };
  for (const auto entry : split_nul(output)) {
    const auto tab = entry.find('\t');
    const auto space = entry.find(' ');
    // An entry reads as mode, object, stage, a tab and the path. The first tab is the separator
    // even if the path has tabs of its own, since the fields before it contain none and "-z"
    // leaves paths unquoted.
    if (tab == std::string_view::npos || space == std::string_view::npos || space > tab || tab + 1 == entry.size()) {
      return std::unexpected(malformed());
    }
    const std::string mode(entry.substr(0, space));
    const std::string path(entry.substr(tab + 1));
    // Files, links and submodules are taken as they are; mode 040000 is a directory the sparse
    // index holds as one entry.
    if (mode != "040000") {
      entries.push_back({mode, path});
      continue;
    }
    const auto second_space = entry.find(' ', space + 1);
    // A directory entry is accepted only from an index marked sparse, with a path that ends in a
    // slash, which the joining of paths below depends on.
    if (!shadow.sparse() || !path.ends_with('/') || second_space == std::string_view::npos || second_space > tab) {
      return std::unexpected(malformed());
    }
    // The text between the two spaces is the object name of the tree: in "040000 ab12 0" and a
    // tab, it is "ab12".
    const std::string tree(entry.substr(space + 1, second_space - space - 1));
    auto files = run_before(shadow.listing({"ls-tree", "-r", "-z", tree}), deadline);
    if (!files) return std::unexpected(std::move(files.error()));
    std::string_view listing = files->stdout_bytes;
    if (!files->success) return failure(texts.failed);
    // Unlike an empty index, an empty tree listing is refused.
    if (listing.empty() || listing.back() != '\0') return failure(texts.unterminated);
    listing.remove_suffix(1);
    for (const auto file : split_nul(listing)) {
      const auto file_tab = file.find('\t');
      const auto file_space = file.find(' ');
      if (file_tab == std::string_view::npos || file_space == std::string_view::npos || file_space > file_tab) {
        return std::unexpected(malformed());
      }
      // Paths in the tree are relative to it, so "src/" and "a.c" are joined to "src/a.c".
      entries.push_back({std::string(file.substr(0, file_space)), path + std::string(file.substr(file_tab + 1))});
    }
  }
  return entries;
}

// Later pairs replace earlier ones, as a repeated setting does in Git. Without such a pair the
// mode is "none", so changes in submodules are shown.
std::string effective_ignore_submodules(const ConfigPairs& pairs) {
  std::string mode = "none";
  for (const auto& [key, value] : pairs) {
    if (equals_ignoring_case(key, "diff.ignoreSubmodules")) mode = value;
  }
  return mode;
}

bool ignores_all_submodules(const ConfigPairs& pairs) {
  return equals_ignoring_case(effective_ignore_submodules(pairs), "all");
}

// Git writes "-" in place of a count for a binary file, which adds no lines. One leading plus sign
// is allowed: "+5" gives 5, while "++5", "5x", an empty text and a number beyond 64 bits give
// nullopt.
std::optional<std::uint64_t> parse_numstat_count(std::string_view bytes) {
  if (bytes == "-") return 0;
  if (bytes.starts_with('+')) bytes.remove_prefix(1);
  if (bytes.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (error != std::errc() || end != bytes.data() + bytes.size()) return std::nullopt;
  return value;
}

// Adds up both outputs but counts a path once. With 2 added and 1 deleted for a.c in the staged
// output and 3 and 0 in the unstaged one, the result is 5 additions, 1 deletion and 1 file.
std::optional<EnvironmentChanges> parse_numstat_changes(std::string_view staged, std::string_view unstaged) {
  std::set<std::string, std::less<>> paths;
  EnvironmentChanges changes;
  for (std::string_view output : {staged, unstaged}) {
    if (output.empty()) continue;
    if (output.back() != '\0') return std::nullopt;
    output.remove_suffix(1);
    const auto fields = split_nul(output);
    for (std::size_t at = 0; at < fields.size(); ++at) {
      const std::string_view record = fields[at];
      const auto first_tab = record.find('\t');
      if (first_tab == std::string_view::npos) return std::nullopt;
      const auto second_tab = record.find('\t', first_tab + 1);
      if (second_tab == std::string_view::npos) return std::nullopt;
      const auto added = parse_numstat_count(record.substr(0, first_tab));
      const auto deleted = parse_numstat_count(record.substr(first_tab + 1, second_tab - first_tab - 1));
      if (!added || !deleted) return std::nullopt;
      std::string_view path = record.substr(second_tab + 1);
      // For a rename the record ends after its second tab. The fields are then "3\t1\t", "old" and
      // "new": the destination is the path counted, and the index moves on by two so that the
      // names are not read as records.
      if (path.empty()) {
        // A rename or copy: source, then destination, each its own field.
        if (at + 2 >= fields.size() || fields[at + 1].empty() || fields[at + 2].empty()) return std::nullopt;
        path = fields[at + 2];
        at += 2;
      }
      // An unsigned sum that wraps comes out smaller than the value it started from, so this finds
      // the overflow before anything is stored.
      if (changes.additions + *added < changes.additions || changes.deletions + *deleted < changes.deletions) {
        return std::nullopt;
      }
      changes.additions += *added;
      changes.deletions += *deleted;
      paths.emplace(path);
    }
  }
  changes.tracked_files = paths.size();
  return changes;
}

// Three outcomes are kept apart: an error, an empty optional for a key that is not set, and the
// last value listed. Git lists values from lowest to highest precedence, so the last one is in
// force.
GitResult<std::optional<std::string>> effective_config_last(const std::string& root,
                                                            const std::vector<std::string>& safe_directories,
                                                            const std::string& key, bool bool_or_str,
                                                            Clock::time_point deadline) {
  std::vector<std::string> arguments{"config", "--includes"};
  // With this type Git rewrites the spellings of a boolean, so "no" or "off" comes back as "false"
  // and the caller needs one comparison.
  if (bool_or_str) arguments.emplace_back("--type=bool-or-str");
  arguments.insert(arguments.end(), {"--null", "--get-all", key});
  auto read = run_before(configuration_read_command(root, safe_directories, arguments), deadline);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->success) {
    if (unset_config_answer(*read)) return std::optional<std::string>();
    return std::unexpected(GitRunError::read_failed("Git could not inspect content-filter configuration"));
  }
  auto value = last_config_value(read->stdout_bytes);
  if (!value) return std::unexpected(GitRunError::read_failed("Git returned malformed content-filter configuration"));
  return value;
}

// True when a tracked path names a filter driver whose configuration has a clean or process entry,
// or a required entry other than false. A driver with nothing but a smudge command does not count.
GitResult<bool> has_applied_transform_filter(const IndexShadow& shadow, Clock::time_point deadline) {
  auto entries = tracked_entries(shadow, deadline, filter_listing_texts);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return false;
  const std::string& root = shadow.root();
  // Refuses a root longer than 13824 bytes, half the bound, before any attribute is asked for.
  if (root.size() * 2 > 27648) return std::unexpected(GitRunError::output_too_large());

  // One query with the paths on its input instead of batches of arguments:
  // the same answers, without a call per 128 paths.
  std::string paths;
  for (const auto& entry : *entries) {
    paths += entry.path;
    paths += '\0';
  }
  PreparedCommand query = shadow.attribute_query({"check-attr", "--stdin", "-z", "filter"});
  query.input = std::move(paths);
  auto answered = run_before(query, deadline);
  if (!answered) return std::unexpected(std::move(answered.error()));
  std::string_view attributes = answered->stdout_bytes;
  // At least one path was sent, so empty output is a failure here and does not mean that no filter
  // applies.
  if (!answered->success || attributes.empty() || attributes.back() != '\0') {
    return std::unexpected(GitRunError::read_failed("Git could not inspect content-filter attributes"));
  }
  attributes.remove_suffix(1);
  const auto fields = split_nul(attributes);
  // Git answers with three fields for a path: the path, the attribute and its value.
  if (fields.size() % 3 != 0) {
    return std::unexpected(GitRunError::read_failed("Git returned malformed content-filter attributes"));
  }
  std::set<std::string, std::less<>> drivers;
  for (std::size_t at = 0; at < fields.size(); at += 3) {
    const auto value = fields[at + 2];
    // These three words are states of the attribute and name no driver. A line such as "*.bin
    // filter=lfs" gives the value "lfs", and the keys asked below are then "filter.lfs.clean" and
    // its siblings. The set makes sure a driver shared by many paths is looked up once.
    if (value != "set" && value != "unset" && value != "unspecified") drivers.emplace(value);
  }
  const auto& safe_directories = shadow.overrides().safe_directories;
  for (const auto& driver : drivers) {
    const std::string section = "filter." + driver;
    for (const char* member : {".clean", ".process"}) {
      // Read from the real root, because the shadow's own config holds nothing but the format
      // lines written by create.
      auto found = effective_config_last(root, safe_directories, section + member, false, deadline);
      if (!found) return std::unexpected(std::move(found.error()));
      // An entry that is present counts, whatever its value.
      if (*found) return true;
    }
    auto required = effective_config_last(root, safe_directories, section + ".required", true, deadline);
    if (!required) return std::unexpected(std::move(required.error()));
    if (*required && !equals_ignoring_case(**required, "false")) return true;
  }
  return false;
}

GitResult<bool> has_initialized_gitlink(const IndexShadow& shadow, Clock::time_point deadline) {
  auto entries = tracked_entries(shadow, deadline, gitlink_listing_texts);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    // Mode 160000 marks an entry that records a commit of another repository, which is how Git
    // stores a submodule.
    if (entry.mode != "160000") continue;
    const fs::path folder = fs::path(shadow.root()) / entry.path;
    std::error_code error;
    // The ".git" of a submodule may be a file or a folder, so mere existence is tested. With the
    // error code overloads, a path that cannot be examined counts as not initialized and the
    // search goes on.
    if (fs::is_directory(folder, error) && fs::exists(folder / ".git", error)) return true;
  }
  return false;
}

}  // namespace vostrek::app_server::environment
