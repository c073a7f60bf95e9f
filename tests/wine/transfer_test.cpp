// A file put by the viewer lands in the inbox under a profile outside ASCII, and the final rename
// never replaces a file that appeared at its name meanwhile.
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

TEST(NoReplaceRename, RefusesAnExistingTargetAndLeavesBothFiles) {
  ScratchFolder scratch;
  const auto from = scratch.path() / std::wstring(kUnicodeWide);
  const auto taken = scratch.path() / L"taken";
  write_file(from, "from");
  write_file(taken, "taken");

  auto refused = transfer::rename_no_replace(from, taken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, transfer::RenameOutcome::TargetExists);
  EXPECT_EQ(read_file(from), "from");
  EXPECT_EQ(read_file(taken), "taken");

  auto renamed = transfer::rename_no_replace(from, scratch.path() / L"free");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, transfer::RenameOutcome::Renamed);
  EXPECT_EQ(read_file(scratch.path() / L"free"), "from");
}

}  // namespace wine_tests
