// The index directory on real folders: generations made and published
// through an atomically replaced pointer, retention that keeps one copy,
// the older layout migrated, and pointers or paths that would lead out of
// the layout refused.
#include "graph_server/search_index/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index {
namespace search_index_directory_test {

namespace fs = std::filesystem;

// The ASSERT ends this helper alone, not the calling test, which is also why the helper returns
// void. Parent directories are not created, so the caller has to make them first. Truncation lets
// a test overwrite a pointer left by an earlier case.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so comparing against non-empty content
// also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a symlink reports its own mode and not that of its target. The mask drops the
// file type bits and keeps the permission, setuid, setgid and sticky bits. The struct starts
// zeroed, so after a failed lstat the result is 0 and a comparison with 0700 or 0600 fails as
// well.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Lists direct children without descending. The set makes comparisons independent of directory
// order, and comparing whole sets also catches leftover files a test did not expect. A missing
// directory throws.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Runs with a known file-creation mask, so the modes seen are the ones asked for.
class IndexDirectory : public ::testing::Test {
 protected:
  // Under 022 a plain directory comes out as 0755 and a plain file as 0644, so a seen 0700 or 0600
  // must have been asked for by the layout code. The mask belongs to the whole process, hence the
  // restore in TearDown.
  void SetUp() override { previous_mask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_mask_); }

  // Makes a generation, puts a store file in it and publishes it, in that order, so the pointer
  // never names a generation without a store. The store bytes let a test tell generations apart
  // after they are moved or copied.
  fs::path published_generation(std::string_view store_bytes = "database") {
    auto generation = layout.create_generation();
    EXPECT_TRUE(generation) << generation.error().full();
    write_file(*generation / "store", store_bytes);
    auto published = layout.publish(*generation);
    EXPECT_TRUE(published) << published.error().full();
    return *generation;
  }

  vostrek::testing::TempDir dir{"vostrek-index-dir"};
  // Must stay declared after dir, because members are initialized in declaration order and the
  // root is derived from the temporary path. The graph.sqlite file itself is never created; its
  // path alone fixes the root, graph.sqlite.dodovad inside the temporary directory.
  StoreLayout layout = StoreLayout::beside(dir / "graph.sqlite");

 private:
  mode_t previous_mask_ = 0;
};

// The ending is joined to the text, not added as a path component or after normalizing. A trailing
// slash therefore survives, and "/data/graph/" yields a hidden ".dodovad" inside that folder
// instead of a sibling of it.
TEST(StoreLayoutBeside, AppendsTheEndingToThePathTextAsGiven) {
  EXPECT_EQ(StoreLayout::beside("/data/graph.sqlite").root.native(), "/data/graph.sqlite.dodovad");
  EXPECT_EQ(StoreLayout::beside("/data/graph/").root.native(), "/data/graph/.dodovad");
  EXPECT_EQ(StoreLayout::beside("graph.sqlite").root.native(), "graph.sqlite.dodovad");
}

TEST_F(IndexDirectory, AFreshLayoutIsPrivateAndItsPublishedPointerNamesTheGeneration) {
  ASSERT_FALSE(fs::exists(layout.root));
  // With no index directory at all the answer is a success holding an empty optional, so callers
  // can tell "nothing published yet" from a pointer that cannot be used.
  auto none = layout.active_generation();
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(none->has_value());

  auto generation = layout.create_generation();
  ASSERT_TRUE(generation) << generation.error().full();
  const auto name = generation->filename().string();
  EXPECT_TRUE(is_generation_name(name)) << name;
  // The process id is the first number in the name, so generations made by two live processes
  // sharing an index directory differ in name.
  EXPECT_TRUE(name.starts_with("generation-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_EQ(generation->parent_path(), layout.root / "generations");
  EXPECT_TRUE(fs::is_empty(*generation));

  // is_new follows from whether the store file exists: true here while the generation is empty,
  // false further down once the file has been written.
  auto store = layout.generation_store(*generation);
  ASSERT_TRUE(store) << store.error().full();
  EXPECT_EQ(store->path, *generation / "store");
  EXPECT_TRUE(store->is_new);

  write_file(*generation / "store", "database");
  ASSERT_TRUE(layout.publish(*generation));

  for (const auto& directory : {layout.root, layout.root / "generations", *generation}) {
    EXPECT_EQ(mode_of(directory), 0700u) << directory;
  }
  EXPECT_EQ(mode_of(layout.root / "active"), 0600u);
  EXPECT_EQ(read_file(layout.root / "active"), name + "\n");
  // Also shows that the temporary pointer file used while publishing is gone after a success.
  EXPECT_EQ(names_in(layout.root), (std::set<std::string>{"active", "generations"}));

  auto active = layout.active_generation();
  ASSERT_TRUE(active) << active.error().full();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ(**active, *generation);
  EXPECT_FALSE(layout.generation_store(*generation)->is_new);

  // Through the seam the worker opens with.
  auto opened = open_generation(layout, *generation,
                                [](const fs::path& path, bool is_new) -> std::expected<std::string, ChainedError> {
                                  // The opener receives the store path inside the generation, not
                                  // the generation directory, along with the is_new flag. Its
                                  // return value comes back through open_generation unchanged,
                                  // giving "store existing" here.
                                  return path.filename().string() + (is_new ? " new" : " existing");
                                });
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(*opened, "store existing");
}

TEST_F(IndexDirectory, PublishingReplacesThePointerFileWholeByRename) {
  const auto first = published_generation();
  // A reader holding the old pointer keeps reading the old name: the file
  // was replaced, not rewritten in place.
  std::ifstream held(layout.root / "active");
  ASSERT_TRUE(held.good());

  const auto second = published_generation();
  // The held stream is first read here, after the second publication. It still yields the first
  // name because the open descriptor keeps the replaced file alive; an in-place rewrite would show
  // the second name or a cut-off one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), std::istreambuf_iterator<char>()),
            first.filename().string() + "\n");
  EXPECT_EQ(read_file(layout.root / "active"), second.filename().string() + "\n");
  EXPECT_EQ(**layout.active_generation(), second);
  EXPECT_EQ(names_in(layout.root), (std::set<std::string>{"active", "generations"}));

  // A publication refused before it began leaves the pointer as it was.
  auto foreign = layout.publish(layout.root / "quarantine" / first.filename());
  // The last path component is a valid generation name, so it is the parent folder, quarantine
  // instead of generations, that causes the refusal.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().full(), "Dodovad generation is outside its store layout");
  EXPECT_EQ(**layout.active_generation(), second);
}

// Each round publishes the new generation before retiring the one before it, so the generation
// being moved is never the one the pointer names. Round 1 retires generation 0 and round 2 retires
// generation 1, which pushes generation 0 out of both folders and leaves generation 2 alone under
// generations.
TEST_F(IndexDirectory, RetentionKeepsOnlyTheNewestRetainedGenerationInQuarantineAndRollback) {
  std::vector<fs::path> published;
  for (int i = 0; i < 3; ++i) {
    published.push_back(published_generation("database " + std::to_string(i)));
    // The nested folder and file are added after publishing and with default modes, 0755 and 0644.
    // They check that retention carries subdirectories along, and that the copy in rollback gets
    // private modes instead of inheriting these.
    fs::create_directory(published.back() / "wal");
    write_file(published.back() / "wal" / "segment", "log " + std::to_string(i));
    if (i > 0) {
      ASSERT_TRUE(layout.retain_previous(published[i - 1], true));
    }
  }
  const auto newest = published[1].filename().string();
  EXPECT_EQ(names_in(layout.root / "generations"), std::set<std::string>{published[2].filename().string()});
  EXPECT_EQ(names_in(layout.root / "quarantine"), std::set<std::string>{newest});
  EXPECT_EQ(names_in(layout.root / "rollback"), std::set<std::string>{newest});
  for (const auto& kept : {layout.root / "quarantine" / newest, layout.root / "rollback" / newest}) {
    EXPECT_EQ(read_file(kept / "store"), "database 1") << kept;
    EXPECT_EQ(read_file(kept / "wal" / "segment"), "log 1") << kept;
  }
  const auto copy = layout.root / "rollback" / newest;
  EXPECT_EQ(mode_of(copy), 0700u);
  EXPECT_EQ(mode_of(copy / "wal"), 0700u);
  EXPECT_EQ(mode_of(copy / "store"), 0600u);

  // Already moved away: nothing to do.
  EXPECT_TRUE(layout.retain_previous(published[0], true));
  // Generation 0 no longer exists in any of the folders. Retaining it again succeeds and must not
  // clear the copy of generation 1 on the way.
  EXPECT_EQ(names_in(layout.root / "rollback"), std::set<std::string>{newest});

  // Without quarantine the generation goes to rollback alone, replacing the one there.
  auto extra = layout.create_generation();
  ASSERT_TRUE(extra);
  ASSERT_TRUE(layout.retain_previous(*extra, false));
  EXPECT_EQ(names_in(layout.root / "rollback"), std::set<std::string>{extra->filename().string()});
  // The quarantined generation is left alone when quarantine is not requested, so the two folders
  // can hold different generations.
  EXPECT_EQ(names_in(layout.root / "quarantine"), std::set<std::string>{newest});
}

TEST_F(IndexDirectory, StalePointerFilesOfFailedPublicationsAreRemovedWhenTheStoreOpens) {
  EXPECT_TRUE(layout.remove_stale_pointer_files()) << "no index directory yet";
  const auto serving = published_generation();
  // Removal goes by name and file type, not content. The names ending in two numbers go, whether
  // the file holds a name or is empty. ".active-next-notes" stays because its ending is not two
  // numbers, and ".active-next-1-2" stays because it is a directory.
  write_file(layout.root / ".active-next-12-3456", "generation-12-3456\n");
  write_file(layout.root / ".active-next-7-8", "");
  write_file(layout.root / ".active-next-notes", "not ours");
  write_file(layout.root / "notes", "not ours");
  fs::create_directory(layout.root / ".active-next-1-2");

  auto removed = layout.remove_stale_pointer_files();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(names_in(layout.root),
            (std::set<std::string>{"active", "generations", ".active-next-notes", "notes", ".active-next-1-2"}));
  EXPECT_EQ(**layout.active_generation(), serving);
}

// Two brief messages are told apart: "invalid" for text that is not exactly one generation name,
// and "read" for content that is not text or cannot be read. Both name the pointer file and carry
// the same recovery hint. The brief form is the outer message, while the full form adds the cause.
TEST_F(IndexDirectory, AnUnusablePointerIsRefusedNamingTheFileAndTheWayOut) {
  const auto pointer = layout.root / "active";
  const auto hint = "(moving the index directory " + layout.root.string() + " aside rebuilds it from SQLite)";
  const auto invalid = "active Dodovad generation pointer is invalid: " + pointer.string() + " " + hint;
  const auto unreadable = "read active Dodovad generation " + pointer.string() + " " + hint;
  struct Case {
    std::string content;
    std::string error;  // the brief message
  };
  // The cases cover empty and blank text, path traversal with either slash, a leading folder, a
  // wrong name, two names on one line, a missing first number and an overlong file. The last has a
  // valid start followed by bytes that are not UTF-8, so it fails as unreadable and not as
  // invalid.
  const std::vector<Case> cases = {
      {"", invalid},
      {" \n\t ", invalid},
      {"..", invalid},
      {"../../etc", invalid},
      {"generation-1-2/../../x", invalid},
      {"generation-1-2\\x", invalid},
      {"sub/generation-1-2", invalid},
      {"store", invalid},
      {"generation-1-2 generation-3-4", invalid},
      {"generation--2", invalid},
      {std::string(5000, 'g'), invalid},
      {std::string("gener\xff\xfe", 7), unreadable},
  };
  // Creates the root so that the pointer can be written into it. Nothing is published, so the
  // pointer is purely what each case writes.
  ASSERT_TRUE(layout.create_generation());
  for (const auto& [content, error] : cases) {
    write_file(pointer, content);
    auto active = layout.active_generation();
    ASSERT_FALSE(active) << "accepted " << content;
    EXPECT_EQ(active.error().brief(), error) << content;
  }

  // Unreadable as a file at all.
  fs::remove(pointer);
  fs::create_directory(pointer);
  auto directory = layout.active_generation();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().brief(), unreadable);
  EXPECT_NE(directory.error().full(), unreadable) << "the cause follows";
  fs::remove(pointer);

  // A link, wherever it leads.
  write_file(dir / "elsewhere", "generation-1-2\n");
  // The link target holds a well-formed name, so the refusal comes from the link itself and not
  // from the content behind it.
  fs::create_symlink(dir / "elsewhere", pointer);
  auto linked = layout.active_generation();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().brief(), "Dodovad path must not be a symlink: " + pointer.string() + " " + hint);
}

TEST_F(IndexDirectory, APointerNameIsTrimmedAndMayNameAGenerationThatIsGone) {
  ASSERT_TRUE(layout.create_generation());
  // Surrounding blanks and newlines are dropped, leaving "generation-41-42". Reading the pointer
  // checks the form of the name but not that the directory exists; validate_generation_path does
  // that, and fails below.
  write_file(layout.root / "active", "  generation-41-42\n  \n");
  auto active = layout.active_generation();
  ASSERT_TRUE(active) << active.error().full();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ(**active, layout.root / "generations" / "generation-41-42");

  auto missing = layout.validate_generation_path(**active);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().brief(), "inspect Dodovad directory " + active->value().string());
}

TEST_F(IndexDirectory, GenerationPathsOutsideTheLayoutOrNotPlainAreRefused) {
  auto made = layout.create_generation();
  ASSERT_TRUE(made);
  const auto generations = layout.root / "generations";
  const auto name = made->filename();
  vostrek::testing::TempDir other{"vostrek-other-index"};
  // A real directory with the same generation name under another root, so that case is refused for
  // its location and not because the path is missing.
  fs::create_directories(other / "generations" / name);

  const std::string outside = "Dodovad generation is outside its store layout";
  struct Case {
    fs::path generation;
    std::string error;
  };
  // The comparison is on the path as written. "generations/./name" leads to the real generation
  // and is still refused, as are a bare relative name, a path one level too deep and a child of
  // generations whose name has the wrong form.
  const std::vector<Case> cases = {
      {layout.root / "quarantine" / name, outside}, {layout.root / name, outside},
      {other / "generations" / name, outside},      {generations / "..", outside},
      {generations / "." / name, outside},          {generations / name / "store", outside},
      {generations / "not-a-generation", outside},  {name, outside},
  };
  for (const auto& [generation, error] : cases) {
    auto checked = layout.validate_generation_reference(generation);
    ASSERT_FALSE(checked) << generation;
    EXPECT_EQ(checked.error().full(), error) << generation;
  }

  // Right place, wrong kind.
  const auto file_generation = generations / "generation-5-6";
  write_file(file_generation, "");
  EXPECT_EQ(layout.validate_generation_reference(file_generation).error().full(),
            "Dodovad directory is not a confined plain directory: " + file_generation.string());

  const auto linked_generation = generations / "generation-7-8";
  // The link points at a valid generation in the same layout, yet it is refused: what counts is
  // the entry itself, not where it leads.
  fs::create_symlink(*made, linked_generation);
  EXPECT_EQ(layout.validate_generation_path(linked_generation).error().full(),
            "Dodovad directory is not a confined plain directory: " + linked_generation.string());

  // The target does not exist in this test, so the link dangles. A check that followed links would
  // see no store here and take the generation for a new one.
  fs::create_symlink(dir / "elsewhere", *made / "store");
  EXPECT_EQ(layout.validate_generation_path(*made).error().full(),
            "Dodovad path must not be a symlink: " + (*made / "store").string());
  // Publishing applies the same refusal before it touches the pointer, so no active file appears.
  EXPECT_FALSE(layout.publish(*made));
  EXPECT_FALSE(fs::exists(layout.root / "active"));
}

TEST_F(IndexDirectory, ALinkedIndexDirectoryOrGenerationsFolderIsRefused) {
  vostrek::testing::TempDir elsewhere{"vostrek-elsewhere"};
  fs::create_symlink(elsewhere.path, layout.root);
  auto root_linked = layout.create_generation();
  ASSERT_FALSE(root_linked);
  EXPECT_EQ(root_linked.error().full(), "Dodovad path must not be a symlink: " + layout.root.string());
  // The refusal comes before anything is created, so nothing was written through the link into the
  // other directory.
  EXPECT_TRUE(fs::is_empty(elsewhere.path));

  // Removes the link itself and leaves its target, which the second half reuses behind a linked
  // generations folder.
  fs::remove(layout.root);
  fs::create_directory(layout.root);
  fs::create_directory_symlink(elsewhere.path, layout.root / "generations");
  auto generations_linked = layout.create_generation();
  ASSERT_FALSE(generations_linked);
  EXPECT_EQ(generations_linked.error().full(),
            "Dodovad directory is not a confined plain directory: " + (layout.root / "generations").string());
}

TEST_F(IndexDirectory, ALegacyDatabaseAtActiveMigratesIntoAPublishedGeneration) {
  fs::create_directory(layout.root);
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the literal at once. The 0xff and 0xfe bytes are not valid UTF-8, which marks the file as
  // a database instead of a pointer.
  const std::string database("\x00\x01lbug\xff\xfe pages", 14);
  write_file(layout.root / "active", database);
  write_file(layout.root / "active.wal", "write-ahead log");
  write_file(layout.root / ".active-next-3-4", "generation-3-4\n");

  auto snapshot = layout.snapshot_legacy_active();
  ASSERT_TRUE(snapshot) << snapshot.error().full();
  ASSERT_TRUE(snapshot->has_value());
  const auto generation = **snapshot;
  // The side file is renamed to follow its database, from "active.wal" to "store.wal", so that the
  // log still sits beside the store it belongs to. The leftover pointer file is not copied.
  EXPECT_EQ(names_in(generation), (std::set<std::string>{"store", "store.wal"}));
  EXPECT_EQ(read_file(generation / "store"), database);
  EXPECT_EQ(read_file(generation / "store.wal"), "write-ahead log");
  EXPECT_EQ(mode_of(generation / "store"), 0600u);
  EXPECT_EQ(read_file(layout.root / "active"), database) << "the legacy files stay until published";

  // Publishing puts the pointer in place of the old database at the same path, "active". The side
  // files may go only after that, because until then the old database and its log are still the
  // current store. The stale pointer file stays, being the job of remove_stale_pointer_files.
  ASSERT_TRUE(layout.publish(generation));
  auto removed = layout.remove_legacy_sidecars();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(names_in(layout.root), (std::set<std::string>{"active", "generations", ".active-next-3-4"}));
  EXPECT_EQ(**layout.active_generation(), generation);

  // Now a pointer root: nothing more to migrate.
  auto again = layout.snapshot_legacy_active();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(IndexDirectory, OnlyAnActiveFileThatIsNotTextIsALegacyDatabase) {
  auto absent = layout.snapshot_legacy_active();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  fs::create_directory(layout.root);
  // Large text whose three-byte characters straddle every read boundary.
  std::string text;
  // Three bytes each make 300000 in total. A power-of-two read size is not a multiple of 3, so
  // chunks end inside a character; a check that judged each chunk alone would wrongly call this
  // text binary.
  for (int i = 0; i < 100000; ++i) text += "\xe2\x82\xac";
  write_file(layout.root / "active", text);
  auto long_text = layout.snapshot_legacy_active();
  ASSERT_TRUE(long_text) << long_text.error().full();
  EXPECT_FALSE(long_text->has_value());
  // Deciding that there is nothing to migrate must leave no trace on disk.
  EXPECT_FALSE(fs::exists(layout.root / "generations"));

  // The same with one bad byte far in.
  text[250001] = '\xff';
  write_file(layout.root / "active", text);
  auto late_binary = layout.snapshot_legacy_active();
  ASSERT_TRUE(late_binary) << late_binary.error().full();
  // Index 250001 is the third byte of the character starting at 249999, and 0xff is never valid in
  // UTF-8. Detecting it requires scanning the file well past its beginning.
  EXPECT_TRUE(late_binary->has_value());
}

TEST_F(IndexDirectory, LinksAndSpecialFilesInsideAGenerationAreRefused) {
  fs::create_directory(layout.root);
  // The 0xff byte makes this a legacy database, so the snapshot goes on to the side files and
  // meets the link at "active-shm".
  write_file(layout.root / "active", std::string("\xff\x00", 2));
  fs::create_symlink(dir / "elsewhere", layout.root / "active-shm");
  auto legacy = layout.snapshot_legacy_active();
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().full(), "legacy Dodovad store contains a symlink");

  auto generation = layout.create_generation();
  ASSERT_TRUE(generation);
  write_file(*generation / "store", "database");
  fs::create_directory(*generation / "nested");
  // The link stays within its own generation and points to a plain file, and is refused all the
  // same. It sits one level down to show that the walk is recursive.
  fs::create_symlink(*generation / "store", *generation / "nested" / "link");
  EXPECT_EQ(sync_tree(*generation).error().full(), "Dodovad generation contains a symlink");
  EXPECT_EQ(copy_generation(*generation, dir / "copy").error().full(),
            "Dodovad generation contains an unsupported symlink");
  EXPECT_EQ(layout.publish(*generation).error().full(), "Dodovad generation contains a symlink");

  fs::remove(*generation / "nested" / "link");
  // Opening a pipe for reading normally blocks until a writer appears, so the type has to be
  // checked before the file is opened, or this test would hang.
  ASSERT_EQ(::mkfifo((*generation / "nested" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(sync_tree(*generation).error().full(), "Dodovad generation contains an unsupported file type");
  EXPECT_EQ(copy_generation(*generation, dir / "copy2").error().full(),
            "Dodovad generation contains an unsupported file type");

  fs::remove(*generation / "nested" / "pipe");
  EXPECT_TRUE(sync_tree(*generation));
  // Each copy attempt uses its own destination name, because an existing destination is itself an
  // error, as the last check shows. That way a failure can be put down to the tree's content.
  ASSERT_TRUE(copy_generation(*generation, dir / "copy3"));
  EXPECT_EQ(read_file(dir / "copy3" / "store"), "database");
  EXPECT_FALSE(copy_generation(*generation, dir / "copy3")) << "the destination must be new";
}

TEST(DirectoryChecks, PlainDirectoryAndLinkChecksLookAtThePathItself) {
  vostrek::testing::TempDir dir{"vostrek-checks"};
  fs::create_directory(dir / "real");
  write_file(dir / "file", "");
  fs::create_directory_symlink(dir / "real", dir / "link");

  EXPECT_TRUE(ensure_plain_directory(dir / "real"));
  // A link to a real directory fails exactly as a regular file does, since the path is inspected
  // without following it.
  for (const auto* name : {"file", "link"}) {
    EXPECT_EQ(ensure_plain_directory(dir / name).error().full(),
              "Dodovad directory is not a confined plain directory: " + (dir / name).string());
  }
  auto missing = ensure_plain_directory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().brief(), "inspect Dodovad directory " + (dir / "missing").string());

  // A missing path passes here, unlike in ensure_plain_directory, so this check suits files that
  // may not exist yet. Success therefore says nothing about existence.
  EXPECT_TRUE(reject_symlink_if_present(dir / "missing"));
  EXPECT_TRUE(reject_symlink_if_present(dir / "file"));
  EXPECT_EQ(reject_symlink_if_present(dir / "link").error().full(),
            "Dodovad path must not be a symlink: " + (dir / "link").string());
  // Syncing a directory refuses a link with the same message as the plain directory check, even
  // though the target could be synced.
  EXPECT_EQ(sync_directory(dir / "link").error().full(),
            "Dodovad directory is not a confined plain directory: " + (dir / "link").string());
  EXPECT_TRUE(sync_directory(dir / "real"));
  EXPECT_TRUE(sync_file(dir / "file"));
  EXPECT_FALSE(sync_file(dir / "missing"));
}

}  // namespace search_index_directory_test
}  // namespace vostrek::graph_server::search_index
