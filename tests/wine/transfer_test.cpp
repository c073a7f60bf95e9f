// A file put by the viewer lands in the inbox under a profile outside ASCII; the final rename, through
// the open handle, never replaces a file that appeared at its name meanwhile and never saves what
// another program put at the partial name.
#include "wine/wine_support.h"

#include <gtest/gtest.h>

#include "common/wide.h"
#include "transfer/file_io.h"
#include "transfer/inbox.h"
#include "wine/wine_support.h"

namespace wine_tests {

namespace {

namespace ts = transfer::service;

const std::filesystem::path kInboxTail = std::filesystem::path(L"Downloads") / L"Velkarion AI Dunmarle";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The profile is the process's own variable, as a new agent process would find it.
class InboxUnderUnicodeProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = scratch_.path() / std::wstring(kUnicodeWide);
    ASSERT_TRUE(std::filesystem::create_directory(profile_));
    set_env(L"USERPROFILE", profile_.c_str());
  }
  ScratchFolder scratch_;
  std::filesystem::path profile_;
  ts::Files files_;
  ts::Current current_;
};

}  // namespace

TEST_F(InboxUnderUnicodeProfile, APutIsSavedInTheInboxUnderTheProfile) {
  const std::string name = "Gr\xC3\xBC\xC3\x9F" "e " + std::string(kUnicodeText) + ".txt";
  auto ready = ts::put_file(files_, current_, {"1", name, 5});
  ASSERT_TRUE(ready && std::holds_alternative<ts::TransferReply::Ready>(ready->kind));
  ts::receive_chunk(files_, current_, bytes_of("hello"));
  auto saved = ts::done_file(files_, current_, "1");

  const std::filesystem::path expected = profile_ / kInboxTail / common::path_from_utf8(name);
  ASSERT_TRUE(std::holds_alternative<ts::TransferReply::Saved>(saved.kind));
  EXPECT_EQ(std::get<ts::TransferReply::Saved>(saved.kind).path, common::to_utf8(expected.native()));
  EXPECT_EQ(read_file(expected), "hello");
  EXPECT_EQ(listed_names(profile_ / kInboxTail), std::vector<std::wstring>{expected.filename().native()});
}

TEST_F(InboxUnderUnicodeProfile, ANameTakenMeanwhileKeepsItsBytesAndTheFileTakesTheNextFreeName) {
  auto ready = ts::put_file(files_, current_, {"1", "report.txt", 3});
  ASSERT_TRUE(ready && std::holds_alternative<ts::TransferReply::Ready>(ready->kind));
  ts::receive_chunk(files_, current_, bytes_of("new"));
  const std::filesystem::path inbox = profile_ / kInboxTail;
  write_file(inbox / L"report.txt", "already there");
  write_file(inbox / L"report (1).txt", "also there");

  auto saved = ts::done_file(files_, current_, "1");

  ASSERT_TRUE(std::holds_alternative<ts::TransferReply::Saved>(saved.kind));
  EXPECT_EQ(read_file(inbox / L"report.txt"), "already there");
  EXPECT_EQ(read_file(inbox / L"report (1).txt"), "also there");
  EXPECT_EQ(read_file(inbox / L"report (2).txt"), "new");
}

TEST_F(InboxUnderUnicodeProfile, APartialFileReplacedMeanwhileIsNeitherRenamedNorSaved) {
  const std::filesystem::path inbox = profile_ / kInboxTail;
  const std::filesystem::path partial = inbox / L"x.txt.partial";
  const std::filesystem::path moved = scratch_.path() / L"moved.partial";
  struct Case {
    const char* what;
    bool another_file;
  };
  for (const Case& c : {Case{"another file of the same size", true}, Case{"nothing", false}}) {
    SCOPED_TRACE(c.what);
    auto ready = ts::put_file(files_, current_, {"1", "x.txt", 5});
    ASSERT_TRUE(ready && std::holds_alternative<ts::TransferReply::Ready>(ready->kind));
    ts::receive_chunk(files_, current_, bytes_of("bytes"));
    // The agent's handle lets other programs move the file while it is open.
    ASSERT_TRUE(MoveFileExW(partial.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    if (c.another_file) write_file(partial, "other");

    auto refused = ts::done_file(files_, current_, "1");

    ASSERT_TRUE(std::holds_alternative<ts::TransferReply::Err>(refused.kind));
    EXPECT_EQ(std::get<ts::TransferReply::Err>(refused.kind).reason,
              "the partial file was replaced while it was being received");
    EXPECT_FALSE(wine_tests::exists(inbox / L"x.txt"));
    EXPECT_EQ(read_file(moved), "bytes");
    if (c.another_file) {
      EXPECT_EQ(read_file(partial), "other");
    }
    DeleteFileW(partial.c_str());
  }
}

// A cancel deletes the partial file through its handle, and only while it is still at its name: a file
// another program put there meanwhile stays, and so does the moved partial file.
TEST_F(InboxUnderUnicodeProfile, ACancelDeletesOnlyThePartialFileItWrote) {
  const std::filesystem::path inbox = profile_ / kInboxTail;
  const std::filesystem::path partial = inbox / L"x.txt.partial";
  const std::filesystem::path moved = scratch_.path() / L"moved.partial";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file at the partial name" : "left alone");
    auto ready = ts::put_file(files_, current_, {"1", "x.txt", 5});
    ASSERT_TRUE(ready && std::holds_alternative<ts::TransferReply::Ready>(ready->kind));
    ts::receive_chunk(files_, current_, bytes_of("by"));
    if (replaced) {
      ASSERT_TRUE(MoveFileExW(partial.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
      write_file(partial, "other");
    }

    ts::cancel_file(files_, current_, "1");

    if (replaced) {
      EXPECT_EQ(read_file(partial), "other");
      EXPECT_EQ(read_file(moved), "by");
      DeleteFileW(partial.c_str());
    } else {
      EXPECT_FALSE(wine_tests::exists(partial));
    }
  }
}

// The rename of the open file: never over an existing entry, and only from where it still is.
TEST(NoReplaceRename, RefusesAnExistingTargetAndLeavesBothFiles) {
  ScratchFolder scratch;
  const auto from = scratch.path() / std::wstring(kUnicodeWide);
  const auto taken = scratch.path() / L"taken";
  write_file(taken, "taken");
  auto created = transfer::OutputFile::create(from);
  ASSERT_TRUE(created && *created);
  transfer::OutputFile file = std::move(**created);
  ASSERT_TRUE(file.write(bytes_of("from")));

  auto refused = file.rename_from(from, taken);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(*refused, transfer::RenameOutcome::TargetExists);
  EXPECT_TRUE(wine_tests::exists(from));  // open for writing: read once it is closed
  EXPECT_EQ(read_file(taken), "taken");

  auto elsewhere = file.rename_from(taken, scratch.path() / L"free");
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(*elsewhere, transfer::RenameOutcome::Replaced);
  EXPECT_FALSE(wine_tests::exists(scratch.path() / L"free"));

  auto renamed = file.rename_from(from, scratch.path() / L"free");
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(*renamed, transfer::RenameOutcome::Renamed);
  // Still open under its new name: what follows lands in the renamed file.
  ASSERT_TRUE(file.write(bytes_of(" and on")));
  file.close();
  EXPECT_FALSE(wine_tests::exists(from));
  EXPECT_EQ(read_file(scratch.path() / L"free"), "from and on");
}

}  // namespace wine_tests
