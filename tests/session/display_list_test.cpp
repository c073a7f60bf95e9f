#include <gtest/gtest.h>

#include "session/display_list.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::FakeChannel;
using session_test::lines_with;

DisplayInfo display(uint32_t index, int32_t left, int32_t top, int32_t w, int32_t h) {
  return DisplayInfo{"\\\\.\\DISPLAY" + std::to_string(index + 1), left, top, w, h, index};
}

TEST(DisplayList, LabelsAndPrimary) {
  auto list = make_display_list({display(0, 0, 0, 2560, 1440), display(1, 2560, 0, 1920, 1080)}, 1);
  EXPECT_EQ(list, (DisplayList{1,
                               {{0, "Display 1 \u2014 2560\u00d71440 (main)", 2560, 1440, true},
                                {1, "Display 2 \u2014 1920\u00d71080", 1920, 1080, false}}}));
}

TEST(DisplayList, OnlyTheOriginIsPrimary) {
  // Above the origin, and a layout where nothing sits at 0,0.
  auto list = make_display_list({display(0, 0, -1080, 1920, 1080), display(1, -1920, 0, 1920, 1080),
                                 display(2, 1920, 0, 1280, 1024)},
                                0);
  for (const auto& item : list.items) {
    EXPECT_FALSE(item.primary) << item.label;
    EXPECT_EQ(item.label.find("(main)"), std::string::npos);
  }
}

TEST(DisplayList, WireForm) {
  auto list = make_display_list({display(0, 0, 0, 1920, 1080)}, 0);
  EXPECT_EQ(encode_display_list(list),
            "{\"t\":\"disp\",\"active\":0,\"items\":[{\"index\":0,\"label\":\"Display 1 \u2014 1920\u00d71080 "
            "(main)\",\"width\":1920,\"height\":1080,\"primary\":true}]}");
  EXPECT_EQ(encode_display_list(DisplayList{3, {}}), R"({"t":"disp","active":3,"items":[]})");
}

TEST(DisplayList, EnumerationFailureGivesNoList) {
  test_support::LogCapture log;
  common::Result<std::vector<DisplayInfo>> failed = common::make_error("no adapters");
  EXPECT_FALSE(make_display_list(failed, 0).has_value());
  EXPECT_EQ(lines_with(log, " WARN velkarion_connect_agent::session: could not enumerate displays err=no adapters")
                .size(),
            1u);
  common::Result<std::vector<DisplayInfo>> listed = std::vector<DisplayInfo>{display(0, 0, 0, 800, 600)};
  ASSERT_TRUE(make_display_list(listed, 0).has_value());
}

TEST(DisplayListSend, FollowsTheChannelState) {
  test_support::LogCapture log;
  FakeChannel channel;
  auto list = make_display_list({display(0, 0, 0, 1920, 1080), display(1, 1920, 0, 1920, 1080)}, 1);

  EXPECT_EQ(send_display_list(list, ChannelState::Connecting, channel.sender()), DisplaySend::WaitAndRetry);
  EXPECT_TRUE(channel.sent.empty());
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(send_display_list(list, ChannelState::Open, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(channel.sent, std::vector<std::string>{encode_display_list(list)});
  EXPECT_EQ(lines_with(log, " INFO velkarion_connect_agent::session: display list sent to the viewer count=2 active=1")
                .size(),
            1u);

  EXPECT_EQ(send_display_list(list, ChannelState::Closed, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(channel.sent.size(), 1u);
  EXPECT_EQ(lines_with(log, "DEBUG velkarion_connect_agent::session: data channel will not open; giving up on the "
                            "send other=Closed")
                .size(),
            1u);

  channel.fail = true;
  EXPECT_EQ(send_display_list(list, ChannelState::Open, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(lines_with(log, " WARN velkarion_connect_agent::session: could not send the display list err=channel "
                            "closed")
                .size(),
            1u);
}

}  // namespace
