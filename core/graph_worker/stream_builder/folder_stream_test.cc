#include "core/graph_worker/stream_builder/folder_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/graph_worker/stream_builder/cli_options.h"
#include "core/graph_worker/stream_builder/notes_folder_fixture.h"

namespace pellora::tools {
namespace {

namespace fs = std::filesystem;

const RequestNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kRequest = R"({"operation":"rebuild_stats"})";

class FolderStreamTest : public NotesFolderFixture {
 protected:
  // A file of `size` bytes that takes no room (and no time) to make: nothing of it is ever read.
  void write_sparse(const std::string& relative, uint64_t size) {
    write(relative, "");
    fs::resize_file(dir_ / relative, size);
  }
  FolderStreamSpec plan() {
    auto notes = list_notes_folder(dir_.string());
    EXPECT_TRUE(notes.ok()) << notes.error();
    FolderStreamSpec plan;
    plan.request_json = kRequest;
    plan.notes = notes.ok() ? std::move(*notes) : std::vector<ListedNote>();
    plan.request_nonce = kNonce;
    return plan;
  }
  // The chunks a stream is written in.
  static Result<std::vector<std::vector<uint8_t>>> chunks_of(FolderStreamSpec plan, size_t chunk_bytes) {
    auto stream = FolderStream::open(std::move(plan));
    if (!stream.ok()) return std::move(stream).take_error();
    std::vector<std::vector<uint8_t>> chunks;
    auto written = (*stream)->write(chunk_bytes, [&](std::vector<uint8_t>& chunk) {
      chunks.push_back(std::move(chunk));
      return Status::success();
    });
    if (!written.ok()) return std::move(written).take_error();
    return chunks;
  }
};

// Whatever the chunk size, and whether the sink takes the bytes over or not, the chunks make the
// stream the whole-stream builder makes of the same notes: every chunk full but the last.
TEST_F(FolderStreamTest, WritesTheBuildersBytesInFullChunks) {
  write("2026/a.md", "---\ntitle: A\n---\nbody a\n");
  write("2026/empty.md", "");
  write("2026/large/b.md", std::string(200'000, 'x') + "\xc3\xa9\n");
  write("2025/c.md", "---\ntitle: C\n---\n");
  write("2025/skipped.txt", "not a note");
  const std::string vocabulary = R"({"correction_revision":"rev-1","people":[{"slug":"ana-lima","label":"Ana Lima"}]})";
  CorrectionsByNote corrections;
  corrections["/__pellora_graph_source/2026/a.md"] = {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Jon Park"}};

  StreamSpec whole;
  whole.request_json = kRequest;
  whole.vocabulary_json = vocabulary;
  whole.corrections = corrections;
  whole.request_nonce = kNonce;
  auto notes = read_notes_folder(dir_.string());
  ASSERT_TRUE(notes.ok()) << notes.error();
  whole.notes = std::move(*notes);
  auto expected = build_policy_graph_stream(whole);
  ASSERT_TRUE(expected.ok()) << expected.error();

  for (const size_t chunk_bytes : {size_t{1}, size_t{4093}, size_t{61'440}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk_bytes);
    FolderStreamSpec folder = plan();
    ASSERT_EQ(folder.notes.size(), 4u);
    folder.vocabulary_json = vocabulary;
    folder.corrections = corrections;
    auto stream = FolderStream::open(std::move(folder));
    ASSERT_TRUE(stream.ok()) << stream.error();
    std::vector<uint8_t> bytes;
    size_t chunks = 0, short_chunks = 0;
    auto written = (*stream)->write(chunk_bytes, [&](std::vector<uint8_t>& chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      short_chunks += chunk.size() != chunk_bytes;
      ++chunks;
      if (chunks % 2 == 0) std::vector<uint8_t>(std::move(chunk)).swap(chunk);  // taken over
      return Status::success();
    });
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(bytes == expected->bytes);
    EXPECT_EQ(written->manifest_sha256, expected->manifest_sha256);
    EXPECT_EQ(written->bytes, bytes.size());
    EXPECT_LE(short_chunks, 1u);
    EXPECT_EQ(chunks, (bytes.size() + chunk_bytes - 1) / chunk_bytes);
  }
}

// What can be refused from the listing and the sizes is refused before a note is read: these notes
// are sparse files that hold nothing.
TEST_F(FolderStreamTest, RefusesByCountAndSizeBeforeReadingANote) {
  for (int i = 0; i < 4097; ++i) write("n/" + std::to_string(i) + ".md", "");
  auto many = list_notes_folder(dir_.string());
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error(), "more than 4,096 notes in " + dir_.string() + " (4097): a request carries at most 4,096");
  fs::remove_all(dir_ / "n");

  write_sparse("big/one.md", (uint64_t{16} << 20) + 1);
  auto big = list_notes_folder(dir_.string());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "note is larger than 16 MiB: big/one.md");
  fs::remove_all(dir_ / "big");

  for (int i = 0; i < 7; ++i) write_sparse("full/" + std::to_string(i) + ".md", uint64_t{16} << 20);
  auto full = FolderStream::open(plan());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "the notes exceed the 112 MiB request cap");
}

// A note that fails as it is read stops the stream at its place; of two, the first in stream order is
// named, by its path, whichever thread read it first. check_notes() says so before anything is written.
TEST_F(FolderStreamTest, TheFirstNoteThatFailsIsNamedByItsPath) {
  for (int i = 0; i < 40; ++i) write("a/" + std::to_string(100 + i) + ".md", std::string(50'000, 'a'));
  write("b/latin1.md", "caf\xe9\n");
  write("c/also-latin1.md", "\xff");
  const std::string message = "note " + (dir_ / "b/latin1.md").string() + " is not UTF-8 text";

  auto checked = FolderStream::open(plan());
  ASSERT_TRUE(checked.ok()) << checked.error();
  Status check = (*checked)->check_notes();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), message);

  auto chunks = chunks_of(plan(), 61'440);
  ASSERT_FALSE(chunks.ok());
  EXPECT_EQ(chunks.error(), message);
}

// An entry named as a note that is no readable file is named by its path: never a note left out of
// the stream without a word, never a wait on a pipe (not even one put in a note's place after the
// listing). A link to a folder is no note.
TEST_F(FolderStreamTest, ANoteThatIsNoFileIsNamed) {
  write("a/kept.md", "x");
  fs::create_directory_symlink(dir_ / "a", dir_ / "a/folder-link.md");
  const std::string pipe = (dir_ / "a/pipe.md").string();
  const std::string gone = (dir_ / "a/gone.md").string();

  FolderStreamSpec swapped = plan();
  ASSERT_EQ(swapped.notes.size(), 1u);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  swapped.notes.back().path = pipe;  // listed as a file, a pipe by the time it is read
  auto written = chunks_of(std::move(swapped), 61'440);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), pipe + " is a pipe, not a file");

  auto listed = list_notes_folder(dir_.string());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), pipe + " is a pipe, not a file");
  fs::remove(pipe);
  fs::create_symlink(dir_ / "a/missing", gone);
  listed = list_notes_folder(dir_.string());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "cannot look at " + gone + ": No such file or directory");
}

// The side files are sized before they are read: a vocabulary past 16 MiB is refused without its bytes.
TEST_F(FolderStreamTest, SideFilesAreRefusedByTheirSize) {
  write("n/a.md", "a");
  write_sparse("vocabulary.json", (uint64_t{16} << 20) + 1);
  const CliOptions options = {{"notes", dir_.string()}, {"request", kRequest},
                              {"vocabulary", (dir_ / "vocabulary.json").string()}};
  auto plan = folder_stream_spec_from_options(options);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), "--vocabulary: " + (dir_ / "vocabulary.json").string() + " is larger than 16 MiB");
}

}  // namespace
}  // namespace pellora::tools
