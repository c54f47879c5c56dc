/*
 * Exercises file identity and the replacing of an output file on real files in temporary folders.
 * A ReplacingFile is created for a target, writes under another path and puts the content in place
 * on commit; if it is destroyed or stopped first, the target must keep its earlier content. The
 * tests therefore look at the folder's whole listing as well as the target, so that a leftover
 * temporary is noticed. Links, permissions, devices and standard input are checked outside
 * Windows.
 */
#include "output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using kiv::testing::readFile;
using kiv::testing::TemporaryFolder;
using kiv::tools::ReplacingFile;

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator has no defined order, so the names are sorted to be comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

struct SameFileCase {
  const char* what;
  std::string first;
  std::string second;
  bool same;
};

TEST(OutputFileTest, SameFileKnowsAFileThroughAnySpelling) {
  const TemporaryFolder folder;
  const std::string run = folder.write("run.jsonl", "x\n");
  const std::string other = folder.write("other.jsonl", "x\n");
  fs::create_directory(folder.file("sub"));
  std::vector<SameFileCase> cases = {
      {"the same path", run, run, true},
      {"with a dot", run, folder.path() + "/./run.jsonl", true},
      {"through a folder and back", run, folder.path() + "/sub/../run.jsonl", true},
      {"a file of the same content", run, other, false},
      {"a file that does not exist", run, folder.file("absent.html"), false},
      {"neither exists", folder.file("a"), folder.file("a"), false},
  };
  // The error_code overload does not throw where hard links cannot be made; the row is then left
  // out and the test goes on.
  std::error_code linkFailure;
  fs::create_hard_link(run, folder.file("hard.jsonl"), linkFailure);
  if (!linkFailure) cases.push_back({"a hard link", run, folder.file("hard.jsonl"), true});
#if !defined(_WIN32)
  fs::create_symlink(run, folder.file("soft.jsonl"));
  cases.push_back({"a symbolic link", folder.file("soft.jsonl"), run, true});
  cases.push_back({"a link to another file", folder.file("soft.jsonl"), other, false});
#endif
  for (const SameFileCase& row : cases) {
    EXPECT_EQ(kiv::tools::sameFile(row.first, row.second), row.same) << row.what;
    // The answer must not depend on which path comes first, so each pair is asked both ways.
    EXPECT_EQ(kiv::tools::sameFile(row.second, row.first), row.same) << row.what << ", turned";
  }
}

TEST(OutputFileTest, ACommittedFileHoldsItsContentAndNoTemporaryStays) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file" : "a new file");
    const TemporaryFolder folder;
    const std::string page = folder.file("page.html");
    // The earlier text is longer than the new one, so writing over it without truncating would
    // leave a visible tail.
    if (earlier) folder.write("page.html", "the earlier page, longer than the new one\n");
    int error = -1;
    const auto file = ReplacingFile::create(page, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_NE(file->writingPath(), page);
    // The temporary has to sit beside its target, because a rename can replace a file only within
    // one file system.
    EXPECT_EQ(fs::path(file->writingPath()).parent_path(), fs::path(page).parent_path());
    EXPECT_EQ(file->commit("<p>new</p>\n"), 0);
    EXPECT_EQ(readFile(page), "<p>new</p>\n");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"page.html"});
  }
}

// Each way a file is given up: the earlier file stays as it was, and no temporary stays.
enum class GivenUp { Destroyed, Stopped };

TEST(OutputFileTest, AFileGivenUpLeavesTheEarlierOneAsItWas) {
  for (const GivenUp how : {GivenUp::Destroyed, GivenUp::Stopped}) {
    SCOPED_TRACE(how == GivenUp::Destroyed ? "destroyed" : "stopped");
    const TemporaryFolder folder;
    const std::string page = folder.write("page.html", "earlier\n");
    int error = -1;
    auto file = ReplacingFile::create(page, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_TRUE(fs::exists(file->writingPath()));
    if (how == GivenUp::Stopped) {
      // This takes no file argument: it reaches the open file through state shared by the
      // ReplacingFile objects of the process.
      kiv::tools::removeUnfinishedFiles();
#if !defined(_WIN32)
      // (Windows removes a file that is still open once it is closed, below.)
      EXPECT_FALSE(fs::exists(file->writingPath()));
#endif
      // A commit after the stop must be refused with EINTR and must not bring the new content into
      // place.
      EXPECT_EQ(file->commit("later\n"), EINTR);
    }
    // For Destroyed this is the step that gives the file up. For Stopped it checks that
    // destruction copes with a temporary already removed.
    file.reset();
    EXPECT_EQ(readFile(page), "earlier\n");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"page.html"});
  }
}

TEST(OutputFileTest, AFolderThatIsNotThereIsAnErrorAtOnce) {
  const TemporaryFolder folder;
  // Starting at 0 shows that the ENOENT below was set by create.
  int error = 0;
  EXPECT_EQ(ReplacingFile::create(folder.file("absent") + "/page.html", error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // A folder as the target fails as a file opened on it does.
  error = 0;
  EXPECT_EQ(ReplacingFile::create(folder.path(), error), nullptr);
  // Only a nonzero value is required, since the exact code is left open here.
  EXPECT_NE(error, 0);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{});
}

#if !defined(_WIN32)
TEST(OutputFileTest, ALinkStaysALinkAndAFileKeepsItsPermissions) {
  const TemporaryFolder folder;
  const std::string page = folder.write("page.html", "earlier\n");
  // 0640 is unlikely to match the default mode of a new file, so permissions that were not carried
  // over would show.
  ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
  const std::string link = folder.file("link.html");
  // The link's target is relative and resolves against the link's own folder, not the working
  // directory.
  fs::create_symlink("page.html", link);
  int error = -1;
  const auto file = ReplacingFile::create(link, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(file->commit("later\n"), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(page), "later\n");
  struct stat status {};
  ASSERT_EQ(::stat(page.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"link.html", "page.html"}));
}

TEST(OutputFileTest, ADeviceIsWrittenInPlaceAndItsFailureReported) {
  int error = -1;
  // Writes to /dev/full fail with ENOSPC, which gives a full disk on demand. The writing path
  // equals the target because a device must not be replaced by a regular file.
  const auto full = ReplacingFile::create("/dev/full", error);
  ASSERT_NE(full, nullptr) << error;
  EXPECT_EQ(full->writingPath(), "/dev/full");
  EXPECT_EQ(full->commit(std::string(100000, 'x')), ENOSPC);
  const auto null = ReplacingFile::create("/dev/null", error);
  ASSERT_NE(null, nullptr) << error;
  EXPECT_EQ(null->commit("anything\n"), 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(OutputFileTest, StandardInputIsKnownByItsFile) {
  const TemporaryFolder folder;
  const std::string run = folder.write("run.jsonl", "x\n");
  const std::string other = folder.write("other.jsonl", "x\n");
  // Keeps the real standard input so that it can be put back after the test redirects descriptor
  // 0.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_NE(saved, -1);
  const int input = ::open(run.c_str(), O_RDONLY);
  ASSERT_NE(input, -1);
  ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
  ::close(input);
  // Both answers are stored first and checked after standard input is restored, so a failed
  // expectation is reported with the descriptor back in place.
  const bool isRun = kiv::tools::standardInputIsFile(folder.path() + "/./run.jsonl");
  const bool isOther = kiv::tools::standardInputIsFile(other);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_TRUE(isRun);
  EXPECT_FALSE(isOther);
}
#endif

}  // namespace
