/*
 * Tests the file-backed log store against the real file system. Each test gets a fresh temporary
 * Logs folder and a scheduler clock pinned to a fixed local time. It then creates a store with a
 * byte limit, writes lines, and inspects the folder and the file contents. Names take the form
 * prefix_YYYY_MM_DD_NN.log, so the date in each expected name follows from the pinned clock and
 * the counter follows from how many opens and rollovers the writes caused. The cases cover the
 * line format, name parsing and ordering, appending to today's newest file, rollover, failed
 * opens, pruning to seven files, linked folders and concurrent writers.
 */
#include "FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Directory.h"
#include "Logger.h"
#include "RefCount.h"
#include "Scheduler.h"
#include "TestDataRoot.h"
#include "TestThread.h"

namespace corvane {
namespace {

// "MM/DD/YYYY HH:MM:SS.mmm" in shape (digits and separators).
bool IsTimestamp(const std::string& text) {
  const std::string shape = "00/00/0000 00:00:00.000";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A '0' in the shape accepts any digit and every other character must match exactly, so a
    // letter in a digit slot or a '-' in place of '/' fails.
    if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

// Reads in binary mode so CR LF pairs come back untouched; a file that cannot be opened yields an
// empty string, because inserting the unopened buffer copies nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or truncates the file and writes the bytes as given; tests use it to plant existing logs
// and blockers before a store is made.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Subfolders get a trailing slash, so a test can tell a directory named like a log file from a
// real log file.
std::set<std::string> ListFolder(const std::string& folder) {
  struct Collect : IFileEntry {
    std::set<std::string> names;
    void OnFile(const FileEntry& e) override { names.insert(e.name); }
    void OnDirectory(const FileEntry& e) override { names.insert(e.name + "/"); }
  } collect;
  Directory(&collect, "", "").Scan(folder + "/", "", false);
  return collect.names;
}

// Local wall-clock ms (counted as if UTC) of a calendar time.
int64_t LocalMs(int year, int month, int day, int hour, int minute, int second, int ms) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC with no zone shift, so the result is the local calendar reading
  // counted as milliseconds since 1970.
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// Fixture giving each test its own data root with a Logs subfolder, and pinning the scheduler
// clock so that file names carry a known date.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would turn dir_ into the root-level /Logs, so the test stops before touching
    // it.
    ASSERT_FALSE(data_.Path().empty());
    root_ = data_.Path();
    dir_ = root_ + "/Logs";
    ASSERT_TRUE(CreateDirectoryPath(dir_));
    SetLocalTime(2026, 12, 7, 12, 0, 0, 0);
  }

  void TearDown() override {
    // The offset lives in the shared default scheduler, so it must be cleared for any later test
    // that expects real time.
    GetDefaultScheduler()->SetTestTimeOffsetMs(0);
  }

  // Moves the scheduler's clocks so that local time reads as given now.
  void SetLocalTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    auto* s = GetDefaultScheduler();
    // Clearing first makes GetLocalTimeMs return the real reading, so the offset computed next is
    // absolute rather than added to an earlier one.
    s->SetTestTimeOffsetMs(0);
    // GetLocalTimeMs rounds to the nearest ms while calendar readings
    // truncate: one ms more keeps the reading from falling short.
    s->SetTestTimeOffsetMs(LocalMs(year, month, day, hour, minute, second, ms) - s->GetLocalTimeMs() + 1);
  }

  // maxBytes is the rollover limit; a nonzero result from CreateFileStore is recorded as a
  // failure, and the returned pointer may then be empty.
  RefPtr<ILogStore> MakeStore(uint64_t maxBytes, const std::string& name = "DiscoveryService") {
    RefPtr<ILogStore> store;
    EXPECT_EQ(CreateFileStore(name, dir_, maxBytes, store.Receive()), 0);
    return store;
  }

  static void WriteLine(ILogStore* store, const std::string& message) {
    // Fixed level, file, function, thread id and line number let tests find a message by searching
    // for it between tabs.
    store->Write(Log_Information, "Common/X/Src/X.cpp", "corvane::X::Y", 0, 77, 12, message);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  test::TempDataRoot data_;
  std::string root_;
  std::string dir_;
};

TEST_F(FileStoreTest, WritesOneTabSeparatedCrLfLinePerMessage) {
  auto store = MakeStore(0xA00000);
  EXPECT_TRUE(ListFolder(dir_).empty()) << "no file before the first write";

  // The message keeps its tab, CR LF and %s verbatim: nothing is escaped or formatted, as line1
  // shows.
  store->Write(Log_Severe, "Common/Logger/Src/FileStore.cpp", "corvane::Foo::Bar", 123456, 4242, 99,
               "text with\ttab and %s and \r\n inside");
  store->Write(3, "f.cpp", "fn", 0, 0xFFFFFFFFu, -5, "");

  // With no earlier files the counter starts at 00, and both writes land in that one file.
  EXPECT_EQ(ListFolder(dir_), std::set<std::string>{"DiscoveryService_2026_12_07_00.log"});
  std::string text = ReadFile(Path("DiscoveryService_2026_12_07_00.log"));
  const std::string line1 =
      "\t4242\t* Severe      *\tcorvane::Foo::Bar\ttext with\ttab and %s and \r\n inside"
      "\tCommon/Logger/Src/FileStore.cpp\t99\r\n";
  // An unknown level flag leaves the label empty; the thread id is signed.
  const std::string line2 = "\t-1\t\tfn\t\tf.cpp\t-5\r\n";
  // Each line is a 23-character timestamp followed by fields that each begin with a tab, so the
  // total is two timestamps plus the two fixed tails; checking the size first keeps substr from
  // reading past the end.
  ASSERT_EQ(text.size(), 23 + line1.size() + 23 + line2.size()) << text;
  EXPECT_TRUE(IsTimestamp(text.substr(0, 23))) << text;
  // Only the part up to the minutes is compared, because the seconds may have moved on since SetUp
  // pinned the clock.
  EXPECT_EQ(text.substr(0, 17), "12/07/2026 12:00:");
  EXPECT_EQ(text.substr(23, line1.size()), line1);
  EXPECT_TRUE(IsTimestamp(text.substr(23 + line1.size(), 23))) << text;
  EXPECT_EQ(text.substr(23 + line1.size() + 23), line2);
}

TEST_F(FileStoreTest, LevelLabelsAndTimestampText) {
  EXPECT_STREQ(GetLevelName(Log_Config), "* Config      *");
  EXPECT_STREQ(GetLevelName(Log_Information), "* Information *");
  EXPECT_STREQ(GetLevelName(Log_Warning), "* Warning     *");
  EXPECT_STREQ(GetLevelName(Log_Severe), "* Severe      *");
  EXPECT_STREQ(GetLevelName(Log_Spew), "* Spew        *");
  EXPECT_STREQ(GetLevelName(Log_All), "* All         *");
  // Values with no label give an empty string rather than null, so EXPECT_STREQ can still compare
  // them.
  EXPECT_STREQ(GetLevelName(3), "");
  EXPECT_STREQ(GetLevelName(32), "");

  // Seconds since 1970 are shown without zone conversion.
  EXPECT_EQ(TimestampText(LocalMs(2026, 12, 7, 9, 5, 3, 0) / 1000), "12/07/2026 09:05:03.000");
  // Minus one second lands one second before 1970, so negative inputs are formatted rather than
  // rejected.
  EXPECT_EQ(TimestampText(-1), "12/31/1969 23:59:59.000");

  SetLocalTime(2026, 12, 7, 9, 5, 3, 7);
  // Zero is read as the current scheduler time, so the pinned clock shows up in the text.
  std::string now = TimestampText(0);
  EXPECT_TRUE(IsTimestamp(now)) << now;
  // Comparing only up to the tens of seconds leaves room for the clock to run on for a few seconds
  // after SetLocalTime.
  EXPECT_EQ(now.substr(0, 18), "12/07/2026 09:05:0") << now;
}

TEST_F(FileStoreTest, ParseAndOrderFileNames) {
  std::string prefix, date;
  uint32_t index = 7;
  // The counter follows the last underscore, the date takes the three parts before it, and the
  // prefix is everything before the fourth underscore from the end, so underscores inside the
  // prefix are kept.
  FileStore::ParseFileName("DiscoveryService_2026_12_07_03.log", &prefix, &date, &index);
  EXPECT_EQ(prefix, "DiscoveryService");
  EXPECT_EQ(date, "2026_12_07");
  EXPECT_EQ(index, 3u);

  // Digits are read up to the first non-digit, so "42x" gives 42.
  FileStore::ParseFileName("Discovery_Service_2026_1_2_42x.log", &prefix, &date, &index);
  EXPECT_EQ(prefix, "Discovery_Service");
  EXPECT_EQ(date, "2026_1_2");
  EXPECT_EQ(index, 42u);

  // With fewer than four underscores nothing is parsed; all three outputs are reset, overwriting
  // the 42 left from the call before.
  FileStore::ParseFileName("a_b_c.log", &prefix, &date, &index);
  EXPECT_EQ(prefix, "");
  EXPECT_EQ(date, "");
  EXPECT_EQ(index, 0u);
  FileStore::ParseFileName("_a_b_c_7.log", &prefix, &date, &index);
  EXPECT_EQ(prefix, "");
  EXPECT_EQ(date, "a_b_c");
  EXPECT_EQ(index, 7u);

  // Overflowing and missing indexes.
  FileStore::ParseFileName("D_2026_12_07_99999999999999999999.log", &prefix, &date, &index);
  // An index too large for 32 bits saturates at the maximum rather than wrapping.
  EXPECT_EQ(index, 0xFFFFFFFFu);
  FileStore::ParseFileName("D_2026_12_07_.log", &prefix, &date, &index);
  EXPECT_EQ(index, 0u);

  auto entry = [](const std::string& name) {
    FileEntry e;
    e.name = name;
    return e;
  };
  // Ordering goes by date first, then by the counter's numeric value, so 9 sorts before 10, and
  // "3" and "03" are equal in both directions.
  FileStore::FileCompareName less;
  EXPECT_TRUE(less(entry("DiscoveryService_2026_12_07_9.log"), entry("DiscoveryService_2026_12_07_10.log")));
  EXPECT_TRUE(less(entry("DiscoveryService_2026_12_07_10.log"), entry("DiscoveryService_2026_12_08_00.log")));
  EXPECT_FALSE(less(entry("DiscoveryService_2026_12_07_3.log"), entry("DiscoveryService_2026_12_07_03.log")));
  EXPECT_FALSE(less(entry("DiscoveryService_2026_12_07_03.log"), entry("DiscoveryService_2026_12_07_3.log")));

  // The finder keeps files ordered by this comparison and ignores directories; of the two equal
  // names, only the first one inserted is kept, so two entries remain.
  FileFinder<FileStore::FileCompareName> finder;
  finder.OnFile(entry("DiscoveryService_2026_12_07_3.log"));
  finder.OnFile(entry("DiscoveryService_2026_12_07_03.log"));
  finder.OnFile(entry("DiscoveryService_2026_12_07_10.log"));
  finder.OnDirectory(entry("DiscoveryService_2026_12_07_11.log"));
  ASSERT_EQ(finder.Files().size(), 2u);
  EXPECT_EQ(finder.Files().begin()->name, "DiscoveryService_2026_12_07_3.log") << "the first of equals stays";
}

TEST_F(FileStoreTest, NewStoreAppendsToTodaysNewestFile) {
  WriteFile(Path("DiscoveryService_2026_12_07_00.log"), "zero\r\n");
  WriteFile(Path("DiscoveryService_2026_12_07_01.log"), "one\r\n");
  WriteFile(Path("DiscoveryService_2026_12_06_05.log"), "yesterday\r\n");
  // The .txt file matches the pattern but not the suffix, so it is ignored; of today's .log files
  // counter 01 is the newest, and the older day does not compete.
  WriteFile(Path("DiscoveryService_2026_12_07_04.txt"), "not a log\r\n");
  auto store = MakeStore(0xA00000);
  WriteLine(store.Get(), "appended");
  // Counter 00 is older than 01, so it is left untouched.
  EXPECT_EQ(ReadFile(Path("DiscoveryService_2026_12_07_00.log")), "zero\r\n");
  std::string one = ReadFile(Path("DiscoveryService_2026_12_07_01.log"));
  // rfind at position 0 checks that the old text still starts the file, so the file was appended
  // to and not truncated.
  EXPECT_EQ(one.rfind("one\r\n", 0), 0u);
  EXPECT_NE(one.find("\tappended\t"), std::string::npos);
}

TEST_F(FileStoreTest, BackslashFolderIsReadWithSlashes) {
  RefPtr<ILogStore> store;
  // Backslashes and the trailing separator are read as slashes, so the file lands in the same Logs
  // folder.
  ASSERT_EQ(CreateFileStore("DiscoveryService", root_ + "\\Logs\\", 100, store.Receive()), 0);
  WriteLine(store.Get(), "m");
  EXPECT_EQ(ListFolder(dir_), std::set<std::string>{"DiscoveryService_2026_12_07_00.log"});
}

TEST_F(FileStoreTest, UpperCaseSuffixCountsForTheCounter) {
  // The suffix is matched without regard to case, so this file counts as today's newest; the store
  // then names counter 06 with a lowercase .log.
  WriteFile(Path("DiscoveryService_2026_12_07_06.LOG"), "x");
  auto store = MakeStore(0xA00000);
  WriteLine(store.Get(), "m");
  EXPECT_EQ(static_cast<FileStore*>(store.Get())->CurrentFileName(), "DiscoveryService_2026_12_07_06.log");
}

TEST_F(FileStoreTest, RollsOverOnlyOnceTheFileIsPastTheLimit) {
  // A file of exactly the limit is written once more.
  WriteFile(Path("DiscoveryService_2026_12_07_00.log"), std::string(100, 'x'));
  auto store = MakeStore(100);
  WriteLine(store.Get(), "first");
  EXPECT_NE(ReadFile(Path("DiscoveryService_2026_12_07_00.log")).find("\tfirst\t"), std::string::npos);
  EXPECT_FALSE(PathExists(Path("DiscoveryService_2026_12_07_01.log")));
  // The file now holds more than 100 bytes, so this write first rolls over to counter 01.
  WriteLine(store.Get(), "second");
  EXPECT_EQ(ReadFile(Path("DiscoveryService_2026_12_07_00.log")).find("\tsecond\t"), std::string::npos);
  EXPECT_NE(ReadFile(Path("DiscoveryService_2026_12_07_01.log")).find("\tsecond\t"), std::string::npos);
}

TEST_F(FileStoreTest, CounterDoesNotRestartWhenTheDateChanges) {
  auto store = MakeStore(10);
  WriteLine(store.Get(), "a");  // _07_00, now past the limit
  // Just after midnight on the next day, the counter continues from 00 to 01 instead of
  // restarting, while the date part takes the new day.
  SetLocalTime(2026, 12, 8, 0, 0, 1, 0);
  WriteLine(store.Get(), "b");
  auto names = ListFolder(dir_);
  EXPECT_EQ(names, (std::set<std::string>{"DiscoveryService_2026_12_07_00.log", "DiscoveryService_2026_12_08_01.log"}));
}

TEST_F(FileStoreTest, OpenTriesFiveNamesThenRetriesAtTheNextWrite) {
  RefPtr<ILogStore> store;
  ASSERT_EQ(CreateFileStore("DiscoveryService", dir_, 20, store.Receive()), 0);
  auto* fs = static_cast<FileStore*>(store.Get());
  // The counter is 0 before any write, since no file is opened until a line is written.
  EXPECT_EQ(fs->Counter(), 0u);
  // A folder (cannot be opened for writing), a file already too large, a
  // symbolic link and a FIFO (which must not block the writer) each make an
  // attempt fail.
  ASSERT_EQ(mkdir(Path("DiscoveryService_2026_12_07_00.log").c_str(), 0755), 0);
  WriteFile(Path("DiscoveryService_2026_12_07_01.log"), std::string(50, 'x'));
  ASSERT_EQ(symlink((root_ + "/target").c_str(), Path("DiscoveryService_2026_12_07_02.log").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("DiscoveryService_2026_12_07_03.log").c_str(), 0644), 0);
  // Attempts move up from the counter after each failure: 00 to 03 fail and 04 is created.
  WriteLine(store.Get(), "fifth");
  EXPECT_EQ(fs->Counter(), 4u);
  EXPECT_EQ(fs->CurrentFileName(), "DiscoveryService_2026_12_07_04.log");
  EXPECT_NE(ReadFile(Path("DiscoveryService_2026_12_07_04.log")).find("\tfifth\t"), std::string::npos);
  // Opening does not follow the symbolic link, so the link's missing target is never created.
  EXPECT_FALSE(PathExists(root_ + "/target")) << "the link was followed";

  // Now five blockers ahead of the counter: the line is lost, the counter
  // moves by 5, and the next write tries again.
  RefPtr<ILogStore> store2;
  // A second store with another prefix shares the folder but keeps its own counter and files.
  ASSERT_EQ(CreateFileStore("Other", dir_, 20, store2.Receive()), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(mkdir(Path("Other_2026_12_07_0" + std::to_string(i) + ".log").c_str(), 0755), 0);
  }
  auto* other = static_cast<FileStore*>(store2.Get());
  EXPECT_EQ(other->Counter(), 0u);
  WriteLine(store2.Get(), "lost");
  EXPECT_EQ(other->Counter(), 5u);
  EXPECT_EQ(other->CurrentFileName(), "");
  // The next write starts again from counter 5, which is free, and succeeds.
  WriteLine(store2.Get(), "kept");
  EXPECT_EQ(other->CurrentFileName(), "Other_2026_12_07_05.log");
  EXPECT_NE(ReadFile(Path("Other_2026_12_07_05.log")).find("\tkept\t"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("Other_2026_12_07_05.log")).find("\tlost\t"), std::string::npos);
}

TEST_F(FileStoreTest, MissingFolderLosesLinesQuietly) {
  RefPtr<ILogStore> store;
  ASSERT_EQ(CreateFileStore("DiscoveryService", root_ + "/missing/", 100, store.Receive()), 0);
  for (int i = 0; i < 3; ++i) WriteLine(store.Get(), "nowhere");
  EXPECT_FALSE(PathExists(root_ + "/missing"));
  // Each write makes five failed attempts, so three writes move the counter to 15, and the folder
  // is never created.
  EXPECT_EQ(static_cast<FileStore*>(store.Get())->Counter(), 15u);
}

TEST_F(FileStoreTest, CleanUpKeepsTheNewestSeven) {
  // Seven files: nothing goes.
  for (int day = 1; day <= 6; ++day) {
    WriteFile(Path("DiscoveryService_2026_12_0" + std::to_string(day) + "_00.log"), "old\r\n");
  }
  WriteFile(Path("Unrelated_2026_01_01_00.log"), "keep\r\n");
  // A folder named like the oldest log would sort first, yet only files are candidates for
  // deletion.
  ASSERT_EQ(mkdir(Path("DiscoveryService_2020_01_01_00.log").c_str(), 0755), 0);
  // With a 10-byte limit every write leaves the file past the limit, so each later write rolls
  // over.
  auto store = MakeStore(10);
  WriteLine(store.Get(), "a");  // opens _07_00: seven store files
  // Nine entries: seven store files, the unrelated prefix and the folder.
  EXPECT_EQ(ListFolder(dir_).size(), 9u);

  // Two more files after rollovers: the two oldest go.
  WriteLine(store.Get(), "b");  // _07_01: eight
  auto names = ListFolder(dir_);
  // Once an eighth store file exists, the oldest one by date is deleted.
  EXPECT_FALSE(names.count("DiscoveryService_2026_12_01_00.log"));
  EXPECT_TRUE(names.count("DiscoveryService_2026_12_02_00.log"));
  WriteLine(store.Get(), "c");  // _07_02
  names = ListFolder(dir_);
  EXPECT_FALSE(names.count("DiscoveryService_2026_12_02_00.log"));
  EXPECT_TRUE(names.count("DiscoveryService_2026_12_03_00.log"));
  EXPECT_TRUE(names.count("DiscoveryService_2026_12_07_02.log"));
  EXPECT_TRUE(names.count("Unrelated_2026_01_01_00.log"));
  EXPECT_TRUE(names.count("DiscoveryService_2020_01_01_00.log/")) << "folders are not log files";
  // Still nine entries, because each rollover adds one file and deletes one.
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(FileStoreTest, PruningDeletesOnlyInsideTheFolderItOpened) {
  // The store gets this open descriptor, and the rename below shows it keeps working in that
  // directory rather than re-resolving the path.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RefPtr<ILogStore> store;
  ASSERT_EQ(CreateFileStoreAt("DiscoveryService", dir_, fd, 10, store.Receive()), 0);
  for (int day = 1; day <= 6; ++day) {
    WriteFile(Path("DiscoveryService_2026_12_0" + std::to_string(day) + "_00.log"), "old\r\n");
  }
  // The folder's path is swapped for a link to another folder of logs.
  std::string victim = root_ + "/victim";
  ASSERT_TRUE(CreateDirectoryPath(victim));
  for (int day = 1; day <= 9; ++day) {
    WriteFile(victim + "/DiscoveryService_2026_11_0" + std::to_string(day) + "_00.log", "theirs\r\n");
  }
  // Renaming keeps the descriptor pointing at the same directory, now reached under the name
  // opened.
  ASSERT_EQ(rename(dir_.c_str(), (root_ + "/opened").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), dir_.c_str()), 0);

  // Two rollovers create counters 00 to 02 in the opened folder and prune its two oldest files,
  // leaving seven.
  for (const char* line : {"a", "b", "c"}) WriteLine(store.Get(), line);
  EXPECT_EQ(ListFolder(victim).size(), 9u) << "nothing deleted or written through the link";
  auto names = ListFolder(root_ + "/opened");
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(names.count("DiscoveryService_2026_12_07_02.log"));
  EXPECT_FALSE(names.count("DiscoveryService_2026_12_02_00.log"));
}

TEST_F(FileStoreTest, ALinkedLogsFolderIsNotWrittenThrough) {
  std::string victim = root_ + "/victim";
  ASSERT_TRUE(CreateDirectoryPath(victim));
  for (int day = 1; day <= 9; ++day) {
    WriteFile(victim + "/DiscoveryService_2026_12_0" + std::to_string(day) + "_00.log", "theirs\r\n");
  }
  // The Logs path becomes a symbolic link to a folder that already holds a file with today's name.
  ASSERT_EQ(rmdir(dir_.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), dir_.c_str()), 0);
  RefPtr<ILogStore> store = MakeStore(10);
  // The store refuses the linked folder, so these lines are lost, and the victim's file with
  // today's name keeps its own text.
  for (const char* line : {"a", "b", "c"}) WriteLine(store.Get(), line);
  EXPECT_EQ(ListFolder(victim).size(), 9u) << "nothing written or deleted through the link";
  EXPECT_EQ(ReadFile(victim + "/DiscoveryService_2026_12_07_00.log"), "theirs\r\n");

  // Once a real folder stands there again, the store writes into it.
  ASSERT_EQ(unlink(dir_.c_str()), 0);
  ASSERT_TRUE(CreateDirectoryPath(dir_));
  WriteLine(store.Get(), "d");
  EXPECT_EQ(ListFolder(dir_).size(), 1u);
}

TEST_F(FileStoreTest, FutureDatedFilesNeverTakeTheCurrentFile) {
  // After the clock stepped back, files dated in the future sort after
  // today's file.
  for (int day = 1; day <= 8; ++day) {
    WriteFile(Path("DiscoveryService_2027_01_0" + std::to_string(day) + "_00.log"), "future\r\n");
  }
  WriteFile(Path("DiscoveryService_2026_12_06_00.log"), "older\r\n");
  auto store = MakeStore(0xA00000);
  // The current file is chosen by today's date, not by the newest name in sort order, which would
  // be a future-dated file.
  WriteLine(store.Get(), "first");
  WriteLine(store.Get(), "second");

  auto names = ListFolder(dir_);
  ASSERT_TRUE(names.count("DiscoveryService_2026_12_07_00.log")) << "the current file was deleted";
  std::string text = ReadFile(Path("DiscoveryService_2026_12_07_00.log"));
  EXPECT_NE(text.find("\tfirst\t"), std::string::npos);
  EXPECT_NE(text.find("\tsecond\t"), std::string::npos);
  // Of the newest seven, those dated in the future are deleted; the rest are
  // older than the newest seven.
  for (const auto& n : names) EXPECT_EQ(n.find("2027"), std::string::npos) << n;
  EXPECT_FALSE(names.count("DiscoveryService_2026_12_06_00.log"));
}

TEST_F(FileStoreTest, ConcurrentWritersLeaveWholeLines) {
  // A 4096-byte limit and 1600 lines of several dozen bytes each force many rollovers while the
  // threads race.
  auto store = MakeStore(4096);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<test::ScopedThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        store->Write(Log_Warning, "f.cpp", "fn", 0, static_cast<uint32_t>(t), i, "payload-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.Join();

  // Rollovers deleted all but the newest seven files; every line left is
  // whole, and each file stays near its limit.
  int lines = 0;
  for (const auto& name : ListFolder(dir_)) {
    std::string text = ReadFile(Path(name));
    // The 200 bytes of slack cover the last line written before the size passed the limit.
    EXPECT_LT(text.size(), 4096u + 200u) << name;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << name;
      std::string one = text.substr(start, end - start);
      ASSERT_GT(one.size(), 23u) << one;
      EXPECT_TRUE(IsTimestamp(one.substr(0, 23))) << one;
      // thread, label, function, message, file, line
      std::vector<std::string> fields;
      // Fields start after the timestamp and its tab at position 24; the message holds no tab, so
      // splitting gives exactly six fields.
      size_t pos = 24;
      for (;;) {
        size_t tab = one.find('\t', pos);
        fields.push_back(one.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
      }
      ASSERT_EQ(fields.size(), 6u) << one;
      EXPECT_EQ(fields[1], "* Warning     *");
      EXPECT_EQ(fields[2], "fn");
      // Each thread writes payload-i with i as the line number, so a message paired with a
      // different number would show two lines mixed together.
      EXPECT_EQ(fields[3], "payload-" + fields[5]) << one;
      EXPECT_EQ(fields[4], "f.cpp");
      ++lines;
      start = end + 2;
    }
  }
  EXPECT_GT(lines, 0);
  // However many rollovers happened, pruning leaves at most seven files.
  EXPECT_LE(ListFolder(dir_).size(), 7u);
}

}  // namespace
}  // namespace corvane
