// The inbox through the service's frame handling: a fake channel records the replies, the inbox lies
// under a temporary HOME with USERPROFILE unset.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/process.h"
#include "transfer/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace transfer_test;
using transfer::service::check_name;
using transfer::service::free_final_path;

TEST(InboxNames, RefusedWithTheReasonAndTheName) {
  const std::string kEmpty = "the name is empty";
  const std::string kBad = "the name contains a character that is not allowed";
  const std::string kLong = "the name is too long";
  const std::string kPath = "the name must be a plain file name, not a path";
  const std::string kStream = "the name contains a stream marker";
  const std::string kReserved = "that name is reserved by Windows";
  std::string e181;
  for (int i = 0; i < 181; ++i) e181 += "\xC3\xA9";
  struct Case {
    std::string name;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"", kEmpty},
           {"   ", kEmpty},
           {"\xE3\x80\x80", kEmpty},  // U+3000 alone
           {" a.txt", kBad},
           {"\xC2\xA0" "a.txt", kBad},  // U+00A0 first
           {"a.txt ", kBad},
           {"a.txt.", kBad},
           {e181, kLong},
           {"a/b", kPath},
           {"..\\x", kPath},
           {"x:y", kStream},
           {"con:x", kStream},
           {"...", kPath},
           {"a?b", kBad},
           {"a\tb", kBad},
           {std::string("a\0b.txt", 7), kBad},  // the system's calls would end the name at U+0000
           {"a\x7F" "b", kBad},
           {"con", kReserved},
           {"Nul", kReserved},
           {"lpt9.tar.gz", kReserved},
           {"Com3.log", kReserved},
           {"COM\xC2\xB9.txt", kReserved},  // COM¹: Windows reads superscript digits as port numbers
           {"LPT\xC2\xB2", kReserved},
           {"com\xC2\xB3.log", kReserved},
           {"CON .txt", kReserved},  // the blanks before the extension are dropped
           {"aux  .tar.gz", kReserved},
           {"CONOUT$.txt", kReserved},
           {"conin$", kReserved},
       }) {
    EXPECT_EQ(check_name(c.name), c.reason + " (" + c.name + ")") << c.name;
  }
  EXPECT_EQ(check_name("Com3.log"), "that name is reserved by Windows (Com3.log)");

  // Every device name, as it stands, in lower case with an extension, and with blanks before one.
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string port : {"COM", "LPT"}) {
    for (char digit = '0'; digit <= '9'; ++digit) devices.push_back(port + digit);
    for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) devices.push_back(port + superscript);
  }
  ASSERT_EQ(devices.size(), 32u);
  for (const std::string& device : devices) {
    std::string lower = device;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {device, lower + ".txt", device + "  .log"})
      EXPECT_EQ(check_name(name), kReserved + " (" + name + ")") << name;
  }
}

TEST(InboxNames, AcceptsNamesThatOnlyLookReserved) {
  std::string e180;
  for (int i = 0; i < 180; ++i) e180 += "\xC3\xA9";
  for (std::string name : {std::string("CON1"), std::string("COMS"), std::string("xcon"), std::string("COM10"),
                           std::string("LPT\xC2\xB9" "0.txt"), std::string("COM\xE2\x81\xB4"),  // LPT¹0, COM⁴
                           std::string("CONIN"), std::string("CONOUT$x.txt"), std::string("CON_.txt"),
                           std::string(".bashrc"), e180, std::string("r\xC3\xA9sum\xC3\xA9 v2.pdf")})
    EXPECT_EQ(check_name(name), std::nullopt) << name;
}

TEST(InboxNames, FreeNameKeepsStemAndExtensionApart) {
  test_support::TempDir dir;
  fs::path folder = dir.path();
  for (const char* existing : {"report.pdf", "report (1).pdf", "Makefile", ".bashrc", "archive.tar.gz"})
    std::ofstream(folder / existing) << "x";
  struct Case {
    const char* name;
    const char* chosen;
  };
  for (const Case& c : {Case{"report.pdf", "report (2).pdf"}, Case{"Makefile", "Makefile (1)"},
                        Case{".bashrc", ".bashrc (1)"}, Case{"archive.tar.gz", "archive.tar (1).gz"},
                        Case{"new.txt", "new.txt"}})
    EXPECT_EQ(free_final_path(folder, c.name, {}), folder / c.chosen) << c.name;
  // A final path held by another file in flight counts as taken.
  EXPECT_EQ(free_final_path(folder, "new.txt", {folder / "new.txt"}), folder / "new (1).txt");
}

TEST(InboxNames, AnyEntryAtThePartialNameTakesTheName) {
  test_support::TempDir dir;
  fs::path folder = dir.path();
  test_support::TempDir elsewhere;
  fs::path outside = fs::path(elsewhere.path()) / "outside.pdf";
  std::ofstream(outside) << "theirs";
  std::ofstream(folder / "notes.txt.partial") << "a saved file";
  fs::create_symlink(outside, folder / "report.pdf.partial");
  fs::create_symlink(folder / "missing", folder / "gone.txt.partial");
  fs::create_directory(folder / "dir.bin.partial");
  fs::create_symlink(folder / "missing", folder / "dangling.txt");
  std::ofstream(folder / "a.txt") << "x";
  std::ofstream(folder / "a (1).txt.partial") << "x";
  struct Case {
    const char* name;
    const char* chosen;
  };
  for (const Case& c : {Case{"notes.txt", "notes (1).txt"}, Case{"report.pdf", "report (1).pdf"},
                        Case{"gone.txt", "gone (1).txt"}, Case{"dir.bin", "dir (1).bin"},
                        Case{"dangling.txt", "dangling (1).txt"}, Case{"a.txt", "a (2).txt"}})
    EXPECT_EQ(free_final_path(folder, c.name, {}), folder / c.chosen) << c.name;
}

TEST(InboxFiles, PartialFileIsAlwaysCreatedNew) {
  test_support::TempDir dir;
  fs::path folder = dir.path();
  fs::path target = folder / "target.bin";
  std::ofstream(target) << "kept";
  std::ofstream(folder / "file.partial") << "kept";
  fs::create_symlink(target, folder / "link.partial");
  fs::create_symlink(folder / "absent.bin", folder / "dangling.partial");
  for (const char* taken : {"file.partial", "link.partial", "dangling.partial"}) {
    auto created = transfer::OutputFile::create(folder / taken);
    ASSERT_TRUE(created) << taken << ": " << created.error().to_string();
    EXPECT_FALSE(*created) << taken;
  }
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_EQ(read_file(folder / "file.partial"), "kept");
  EXPECT_FALSE(fs::exists(folder / "absent.bin"));

  auto fresh = transfer::OutputFile::create(folder / "fresh.partial");
  ASSERT_TRUE(fresh && *fresh);
  std::string bytes = "new";
  ASSERT_TRUE((*fresh)->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  (*fresh)->close();
  EXPECT_EQ(read_file(folder / "fresh.partial"), "new");
}

// The partial file is deleted only while its name still holds the file that was opened there: what
// another program put at the name, or nothing, is left as it is.
TEST(InboxFiles, APartialFileIsDeletedOnlyWhileItIsStillThere) {
  using transfer::RemoveOutcome;
  test_support::TempDir dir;
  const fs::path folder = dir.path();
  const fs::path partial = folder / "x.partial";
  const fs::path theirs = folder / "theirs.txt";
  const fs::path moved = folder / "moved.partial";
  struct Case {
    const char* what;
    void (*meanwhile)(const fs::path& partial, const fs::path& theirs, const fs::path& moved);
    RemoveOutcome outcome;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&, const fs::path&, const fs::path&) {}, RemoveOutcome::Removed},
      {"another file moved onto it",
       [](const fs::path& partial, const fs::path& theirs, const fs::path&) {
         const fs::path copy = theirs.string() + ".copy";
         fs::copy_file(theirs, copy);
         fs::rename(copy, partial);
       },
       RemoveOutcome::Replaced},
      {"a hard link to another file",
       [](const fs::path& partial, const fs::path& theirs, const fs::path&) {
         fs::remove(partial);
         fs::create_hard_link(theirs, partial);
       },
       RemoveOutcome::Replaced},
      {"a link to another file",
       [](const fs::path& partial, const fs::path& theirs, const fs::path&) {
         fs::remove(partial);
         fs::create_symlink(theirs, partial);
       },
       RemoveOutcome::Replaced},
      {"moved away, nothing in its place",
       [](const fs::path& partial, const fs::path&, const fs::path& moved) { fs::rename(partial, moved); },
       RemoveOutcome::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(theirs) << "theirs";
    auto created = transfer::OutputFile::create(partial);
    ASSERT_TRUE(created && *created);
    transfer::OutputFile file = std::move(**created);
    const std::string bytes = "ours";
    ASSERT_TRUE(file.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    c.meanwhile(partial, theirs, moved);
    const bool was_there = fs::exists(fs::symlink_status(partial));

    auto removed = file.remove_from(partial);
    file.close();
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, c.outcome);
    const bool left = was_there && c.outcome == RemoveOutcome::Replaced;
    EXPECT_EQ(fs::exists(fs::symlink_status(partial)), left);
    if (left) {
      EXPECT_EQ(read_file(partial), "theirs");
    }
    EXPECT_EQ(read_file(theirs), "theirs");
    if (fs::exists(moved)) {
      EXPECT_EQ(read_file(moved), "ours");
    }
    fs::remove(partial);
    fs::remove(moved);
  }
}

TEST(InboxProfile, UserProfileFirstThenHome) {
  test_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(transfer::service::profile_dir(), fs::path(home.path()));
  ::setenv("USERPROFILE", "/nowhere/\xFF", 1);
  EXPECT_EQ(transfer::service::profile_dir(), fs::path(home.path()));
  ::setenv("USERPROFILE", "/elsewhere", 1);
  EXPECT_EQ(transfer::service::profile_dir(), fs::path("/elsewhere"));
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(transfer::service::profile_dir(), std::nullopt);
}

TEST_F(ServiceFixture, SizesAreCheckedBeforeAnythingElse) {
  struct Case {
    std::uint64_t size;
    std::string reply;
  };
  for (const Case& c : {Case{0, R"({"t":"err","id":"f","reason":"the file is empty"})"},
                        Case{2'147'483'649, R"({"t":"err","id":"f","reason":"the file is larger than the 2 GB limit"})"},
                        Case{2'147'483'648, R"({"t":"ready","id":"f"})"}}) {
    channel->texts.clear();
    put("f", "big.bin", c.size);
    EXPECT_EQ(channel->texts, std::vector<std::string>{c.reply}) << c.size;
  }
  EXPECT_TRUE(fs::exists(inbox() / "big.bin.partial"));
}

TEST_F(ServiceFixture, RefusedNameLeavesTheFolderAndLogsTheReason) {
  test_support::LogCapture logs;
  put("f", "a?b", 5);
  EXPECT_EQ(channel->texts, std::vector<std::string>{
                                R"j({"t":"err","id":"f","reason":"the name contains a character that is not allowed (a?b)"})j"});
  EXPECT_TRUE(fs::is_directory(inbox()));
  auto warns = logs.with_message("refusing the incoming file");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("reason"), "the name contains a character that is not allowed (a?b)");
}

TEST_F(ServiceFixture, NoProfileIsRefused) {
  ::unsetenv("HOME");
  put("f", "a.txt", 5);
  EXPECT_EQ(channel->texts, std::vector<std::string>{
                                R"({"t":"err","id":"f","reason":"could not determine the user profile directory"})"});
}

TEST_F(ServiceFixture, ProgressFollowsTheWholePercentage) {
  put("f", "hundred.bin", 100);
  channel->texts.clear();
  std::string content;
  for (int i = 0; i < 10; ++i) {
    std::string piece(10, static_cast<char>('a' + i));
    content += piece;
    chunk(piece);
  }
  std::vector<std::string> expected;
  for (int b = 10; b <= 100; b += 10) expected.push_back(R"({"t":"progress","id":"f","bytes":)" + std::to_string(b) + "}");
  EXPECT_EQ(channel->texts, expected);
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  std::string saved = (inbox() / "hundred.bin").string();
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"saved","id":"f","path":")" + saved + R"("})"});
  EXPECT_EQ(read_file(inbox() / "hundred.bin"), content);
  EXPECT_FALSE(fs::exists(inbox() / "hundred.bin.partial"));

  // 1,000,000 bytes in 16,384-byte frames: one reply per whole percent, from 16,384 to 1,000,000.
  put("m", "million.bin", 1'000'000);
  channel->texts.clear();
  for (std::size_t sent = 0; sent < 1'000'000; sent += 16'384)
    chunk(std::string(std::min<std::size_t>(16'384, 1'000'000 - sent), 'm'));
  ASSERT_FALSE(channel->texts.empty());
  EXPECT_EQ(channel->texts.front(), R"({"t":"progress","id":"m","bytes":16384})");
  EXPECT_EQ(channel->texts.back(), R"({"t":"progress","id":"m","bytes":1000000})");
  EXPECT_EQ(channel->texts.size(), 62u);  // 62 frames, each past a new whole percent
}

TEST_F(ServiceFixture, TooManyBytesGiveUpTheFile) {
  test_support::LogCapture logs;
  put("f", "ten.bin", 10);
  chunk("123456789");
  channel->texts.clear();
  chunk("ab");
  EXPECT_EQ(channel->texts,
            std::vector<std::string>{R"({"t":"err","id":"f","reason":"the transfer sent more data than it announced"})"});
  EXPECT_FALSE(fs::exists(inbox() / "ten.bin.partial"));
  EXPECT_EQ(logs.with_message("abandoning the transfer").size(), 1u);
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"err","id":"f","reason":"no such transfer"})"});
}

TEST_F(ServiceFixture, DoneBeforeEveryByteArrivedDeletesThePartial) {
  put("f", "short.bin", 100);
  chunk(std::string(40, 'x'));
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  EXPECT_EQ(channel->texts, std::vector<std::string>{
                                R"({"t":"err","id":"f","reason":"the transfer ended early: 40 of 100 bytes arrived"})"});
  EXPECT_FALSE(fs::exists(inbox() / "short.bin.partial"));
  EXPECT_FALSE(fs::exists(inbox() / "short.bin"));
}

TEST_F(ServiceFixture, FramesWithoutAFileInFlightAreDropped) {
  test_support::LogCapture logs;
  const std::string kStray = "a binary chunk arrived with no transfer in flight; ignoring";
  chunk("stray");
  EXPECT_EQ(logs.with_message(kStray).size(), 1u);

  // A cancel of an unknown id still ends the file in flight's claim on the frames.
  put("f", "kept.bin", 10);
  text(R"({"t":"cancel","id":"other"})");
  chunk("12345");
  EXPECT_EQ(logs.with_message(kStray).size(), 2u);
  EXPECT_EQ(logs.with_message("transfer cancelled by the viewer").size(), 1u);
  EXPECT_EQ(read_file(inbox() / "kept.bin.partial"), "");
  // Its own cancel deletes the partial file and sends nothing.
  channel->texts.clear();
  text(R"({"t":"cancel","id":"f"})");
  EXPECT_TRUE(channel->texts.empty());
  EXPECT_FALSE(fs::exists(inbox() / "kept.bin.partial"));
  chunk("after");
  EXPECT_EQ(logs.with_message(kStray).size(), 3u);
}

TEST_F(ServiceFixture, SameIdPutReplacesTheFirst) {
  put("f", "first.bin", 4);
  chunk("ab");
  put("f", "second.bin", 4);
  chunk("wxyz");
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  ASSERT_EQ(channel->texts.size(), 1u);
  EXPECT_NE(channel->texts[0].find(R"("t":"saved")"), std::string::npos);
  EXPECT_EQ(read_file(inbox() / "second.bin"), "wxyz");
  // The dropped file's partial stays where it was.
  EXPECT_EQ(read_file(inbox() / "first.bin.partial"), "ab");

  // Under the same name the dropped file's partial is left alone too: the second put takes the next name.
  put("g", "same.bin", 3);
  chunk("old");
  put("g", "same.bin", 3);
  chunk("new");
  text(R"({"t":"done","id":"g"})");
  EXPECT_EQ(read_file(inbox() / "same.bin.partial"), "old");
  EXPECT_EQ(read_file(inbox() / "same (1).bin"), "new");
  EXPECT_FALSE(fs::exists(inbox() / "same.bin"));
}

TEST_F(ServiceFixture, AtMostSixtyFourFilesInFlight) {
  test_support::LogCapture logs;
  for (int i = 0; i < 64; ++i) put("f" + std::to_string(i), "f" + std::to_string(i) + ".bin", 10);
  ASSERT_EQ(channel->texts.size(), 64u);
  EXPECT_EQ(channel->texts.back(), R"({"t":"ready","id":"f63"})");
  channel->texts.clear();
  put("over", "over.bin", 10);
  EXPECT_EQ(channel->texts,
            std::vector<std::string>{R"({"t":"err","id":"over","reason":"too many files are being received at once"})"});
  EXPECT_FALSE(fs::exists(inbox() / "over.bin.partial"));
  auto warns = logs.with_message("refusing the incoming file");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("reason"), "too many files are being received at once");

  // A put under the id of a file in flight replaces it, and a finished file makes room.
  channel->texts.clear();
  put("f0", "again.bin", 10);
  text(R"({"t":"cancel","id":"f1"})");
  put("next", "next.bin", 10);
  EXPECT_EQ(channel->texts, (std::vector<std::string>{R"({"t":"ready","id":"f0"})", R"({"t":"ready","id":"next"})"}));
}

TEST_F(ServiceFixture, TwoFilesInFlightUnderOneNameKeepTheirOwnBytes) {
  put("a", "x.txt", 3);
  chunk("AAA");
  put("b", "x.txt", 3);
  chunk("BBB");
  EXPECT_EQ(read_file(inbox() / "x.txt.partial"), "AAA");
  EXPECT_EQ(read_file(inbox() / "x (1).txt.partial"), "BBB");
  channel->texts.clear();
  text(R"({"t":"done","id":"a"})");
  text(R"({"t":"done","id":"b"})");
  EXPECT_EQ(channel->texts, (std::vector<std::string>{
                                R"({"t":"saved","id":"a","path":")" + (inbox() / "x.txt").string() + R"("})",
                                R"({"t":"saved","id":"b","path":")" + (inbox() / "x (1).txt").string() + R"("})"}));
  EXPECT_EQ(read_file(inbox() / "x.txt"), "AAA");
  EXPECT_EQ(read_file(inbox() / "x (1).txt"), "BBB");
}

TEST_F(ServiceFixture, DoneNeverOverwritesAFileThatAppeared) {
  test_support::LogCapture logs;
  put("a", "x.txt", 3);
  chunk("new");
  std::ofstream(inbox() / "x.txt") << "theirs";
  channel->texts.clear();
  text(R"({"t":"done","id":"a"})");
  std::string used = (inbox() / "x (1).txt").string();
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"saved","id":"a","path":")" + used + R"("})"});
  EXPECT_EQ(read_file(inbox() / "x.txt"), "theirs");
  EXPECT_EQ(read_file(inbox() / "x (1).txt"), "new");
  auto received = logs.with_message("file received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].field("path"), used);
}

// Another program swaps the partial file between the last byte and "done": whatever it put there is
// not the file written here, and is neither renamed nor saved nor deleted.
TEST_F(ServiceFixture, APartialFileReplacedMeanwhileIsNeitherRenamedNorSaved) {
  test_support::TempDir elsewhere;
  const fs::path outside = fs::path(elsewhere.path()) / "outside.txt";
  const fs::path moved = fs::path(elsewhere.path()) / "moved.partial";
  const std::string kReplaced =
      R"({"t":"err","id":"f","reason":"the partial file was replaced while it was being received"})";
  struct Case {
    const char* what;
    void (*replace)(const fs::path& partial, const fs::path& outside, const fs::path& moved);
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](const fs::path& partial, const fs::path& outside, const fs::path&) {
         fs::remove(partial);
         fs::create_symlink(outside, partial);
       }},
      {"a hard link to a file elsewhere",
       [](const fs::path& partial, const fs::path& outside, const fs::path&) {
         fs::remove(partial);
         fs::create_hard_link(outside, partial);
       }},
      {"another file of the same size",
       [](const fs::path& partial, const fs::path&, const fs::path& moved) {
         fs::rename(partial, moved);
         std::ofstream(partial) << "other";
       }},
      {"nothing", [](const fs::path& partial, const fs::path&, const fs::path& moved) { fs::rename(partial, moved); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(moved);
    std::ofstream(outside) << "theirs";
    put("f", "x.txt", 5);
    chunk("bytes");
    const fs::path partial = inbox() / "x.txt.partial";
    c.replace(partial, outside, moved);
    channel->texts.clear();
    test_support::LogCapture logs;
    text(R"({"t":"done","id":"f"})");

    EXPECT_EQ(channel->texts, std::vector<std::string>{kReplaced});
    EXPECT_EQ(logs.with_message("the partial file was replaced while it was being received").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox() / "x.txt")));
    EXPECT_EQ(read_file(outside), "theirs");
    fs::remove(partial);
  }
  // A file left alone is still saved.
  put("f", "x.txt", 5);
  chunk("bytes");
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  EXPECT_EQ(channel->texts,
            std::vector<std::string>{R"({"t":"saved","id":"f","path":")" + (inbox() / "x.txt").string() + R"("})"});
  EXPECT_EQ(read_file(inbox() / "x.txt"), "bytes");
}

// Another program moves its own file onto the partial name while a file is received. However the put
// then ends, that file keeps its bytes, a WARN says so, and the viewer gets the answer it always gets.
TEST_F(ServiceFixture, AnotherProgramsFileAtThePartialNameOutlivesEveryEnding) {
  test_support::TempDir elsewhere;
  const fs::path theirs = fs::path(elsewhere.path()) / "theirs.txt";
  const fs::path partial = inbox() / "x.txt.partial";
  struct Case {
    const char* what;
    const char* ending;  // a text frame, or binary bytes when it does not start with "{"
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"a cancel", R"({"t":"cancel","id":"f"})", {}},
      {"a chunk past the size", "toolong",
       {R"({"t":"err","id":"f","reason":"the transfer sent more data than it announced"})"}},
      {"a done with bytes missing", R"({"t":"done","id":"f"})",
       {R"({"t":"err","id":"f","reason":"the transfer ended early: 2 of 5 bytes arrived"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture logs;
    put("f", "x.txt", 5);
    chunk("by");
    std::ofstream(theirs) << "their own file";
    fs::rename(theirs, partial);
    channel->texts.clear();
    if (c.ending[0] == '{') text(c.ending);
    else chunk(c.ending);

    EXPECT_EQ(channel->texts, c.replies);
    EXPECT_EQ(read_file(partial), "their own file");
    auto warns = logs.with_message("the partial file was replaced while it was being received");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, common::logging::Level::Warn);
    EXPECT_EQ(warns[0].field("id"), "f");
    EXPECT_EQ(warns[0].field("path"), partial.string());
    fs::remove(partial);
  }
}

TEST_F(ServiceFixture, EveryNameTakenRefusesThePut) {
  fs::create_directories(inbox());
  std::ofstream(inbox() / "full.txt");
  for (int n = 1; n <= 9'999; ++n) std::ofstream(inbox() / ("full (" + std::to_string(n) + ").txt"));
  put("a", "full.txt", 3);
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"ready","id":"a"})"});
  EXPECT_TRUE(fs::exists(inbox() / "full.partial.partial"));
  text(R"({"t":"cancel","id":"a"})");

  std::ofstream(inbox() / "full.partial");
  channel->texts.clear();
  put("b", "full.txt", 3);
  EXPECT_EQ(channel->texts,
            std::vector<std::string>{R"({"t":"err","id":"b","reason":"could not create the file: File exists"})"});
}

TEST_F(ServiceFixture, UnusableMapAnswersDone) {
  put("f", "a.bin", 1);
  state.files->mark_poisoned();
  channel->texts.clear();
  text(R"({"t":"done","id":"f"})");
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"err","id":"f","reason":"internal state was unavailable"})"});
}

}  // namespace
