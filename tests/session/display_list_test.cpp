/*
 * Checks how a list of displays is labelled, encoded as JSON and sent to the viewer. The earlier
 * tests call the building, encoding and single-send functions directly. The later ones use a rig
 * that runs the sender coroutine over a watch holding the newest list, on an io_context the test
 * drives by hand. They call start(), publish lists through the writer, and drop the writer at the
 * end so that the coroutine finishes and run() can return. What was sent, and in several tests the
 * log, shows the outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "session/display_list.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::FakeChannel;
using session_test::lines_with;

// The device name counts from 1 while the index counts from 0, so index 0 is named DISPLAY1.
DisplayInfo display(uint32_t index, int32_t left, int32_t top, int32_t w, int32_t h) {
  return DisplayInfo{"\\\\.\\DISPLAY" + std::to_string(index + 1), left, top, w, h, index};
}

TEST(DisplayList, LabelsAndPrimary) {
  // Display 1 is active but display 0 is the main one, so the two properties cannot be mixed up
  // unnoticed.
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
  // The first display has left 0 and the second and third have top 0, so a check of just one
  // coordinate would wrongly mark a display as main.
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
  // An empty list is still encoded, and the active index is written as given even though no item
  // has it.
  EXPECT_EQ(encode_display_list(DisplayList{3, {}}), R"({"t":"disp","active":3,"items":[]})");
}

TEST(DisplayList, EnumerationFailureGivesNoList) {
  test_support::LogCapture log;
  common::Result<std::vector<DisplayInfo>> failed = common::make_error("no adapters");
  EXPECT_FALSE(make_display_list(failed, 0).has_value());
  // Level names are padded to five characters in the log, which explains the leading space before
  // WARN and INFO but not before DEBUG.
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

  // While connecting, nothing is sent or logged, so a caller can ask repeatedly without filling
  // the log.
  EXPECT_EQ(send_display_list(list, ChannelState::Connecting, channel.sender()), DisplaySend::WaitAndRetry);
  EXPECT_TRUE(channel.sent.empty());
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(send_display_list(list, ChannelState::Open, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(channel.sent, std::vector<std::string>{encode_display_list(list)});
  EXPECT_EQ(lines_with(log, " INFO velkarion_connect_agent::session: display list sent to the viewer count=2 active=1")
                .size(),
            1u);

  // Done means there is nothing more to try, not that the list was delivered: the count of sent
  // messages stays at 1.
  EXPECT_EQ(send_display_list(list, ChannelState::Closed, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(channel.sent.size(), 1u);
  EXPECT_EQ(lines_with(log, "DEBUG velkarion_connect_agent::session: data channel will not open; giving up on the "
                            "send other=Closed")
                .size(),
            1u);

  channel.fail = true;
  // A send that fails on an open channel is also Done, so it is warned about and not retried.
  EXPECT_EQ(send_display_list(list, ChannelState::Open, channel.sender()), DisplaySend::Done);
  EXPECT_EQ(lines_with(log, " WARN velkarion_connect_agent::session: could not send the display list err=channel "
                            "closed")
                .size(),
            1u);
}

// ---- The sender task over the display-list watch ----

DisplayList list_with_active(uint32_t active) {
  // Lists from here differ only in the active index, which is enough to tell from the encoded text
  // which one was sent.
  return make_display_list({display(0, 0, 0, 1920, 1080), display(1, 1920, 0, 1280, 1024)}, active);
}

struct SenderRig {
  boost::asio::io_context io;
  FakeChannel channel;
  DisplayListWriter writer;
  bool ended = false;
  std::vector<ChannelState> states;  // served one per look, the last one repeated

  // The coroutine's arguments are by value and so live in its frame; the flag is reached by
  // pointer, so the rig must outlive the task.
  static boost::asio::awaitable<void> task(DisplayListReader r, ReadChannelState s, SendText t, bool* ended) {
    co_await send_display_lists(std::move(r), std::move(s), std::move(t));
    *ended = true;
  }
  void start() {
    // The watch starts without a list, so the task has nothing to send until a test publishes one.
    auto [w, r] = common::make_watch<std::optional<DisplayList>>(std::nullopt);
    writer = std::move(w);
    ReadChannelState state = [this] {
      // Without a script the channel's current state is read at each look, so a test can change it
      // while the task runs.
      if (states.empty()) return channel.state;
      ChannelState s = states.front();
      // The last entry is kept, so the list never runs empty and the final state holds for all
      // later looks.
      if (states.size() > 1) states.erase(states.begin());
      return s;
    };
    // The display list's state slot of the send queue.
    SendText slot = [send = channel.state_sender()](std::string text) { return send(std::move(text), nullptr); };
    boost::asio::co_spawn(io, task(std::move(r), state, std::move(slot), &ended), boost::asio::detached);
    // Runs the task up to its first wait, so it is already watching when the test publishes.
    io.poll();
  }
};

TEST(DisplayListSender, AListPublishedWhileConnectingIsSentOnceTheChannelOpens) {
  test_support::LogCapture log;
  SenderRig rig;
  rig.states = {ChannelState::Connecting, ChannelState::Connecting, ChannelState::Open};
  rig.start();
  rig.writer.send(list_with_active(0));
  // poll() runs only what is ready and does not wait for timers, so the channel still counts as
  // connecting afterwards.
  rig.io.poll();
  EXPECT_TRUE(rig.channel.sent.empty());
  rig.writer.reset();  // the task still finishes the list in hand
  rig.io.run();
  ASSERT_EQ(rig.channel.sent.size(), 1u);
  EXPECT_EQ(rig.channel.sent[0], encode_display_list(list_with_active(0)));
  EXPECT_EQ(lines_with(log, "display list sent to the viewer").size(), 1u);
  EXPECT_TRUE(rig.ended);
}

TEST(DisplayListSender, ListsPublishedInQuickSuccessionCollapseIntoTheNewest) {
  test_support::LogCapture log;
  SenderRig rig;
  rig.start();
  rig.writer.send(list_with_active(0));
  // Nothing runs between these two sends, so the task finds only the second list. The third is
  // published after a poll and is sent separately, which gives two messages and not three.
  rig.writer.send(list_with_active(1));
  rig.io.poll();
  rig.writer.send(list_with_active(0));
  rig.writer.reset();
  rig.io.run();
  EXPECT_EQ(rig.channel.sent,
            (std::vector<std::string>{encode_display_list(list_with_active(1)), encode_display_list(list_with_active(0))}));
}

TEST(DisplayListSender, AChannelThatWillNotOpenSkipsThatListOnly) {
  test_support::LogCapture log;
  SenderRig rig;
  rig.channel.state = ChannelState::Closed;
  rig.start();
  rig.writer.send(list_with_active(0));
  rig.io.poll();
  EXPECT_TRUE(rig.channel.sent.empty());
  EXPECT_EQ(lines_with(log, "data channel will not open; giving up on the send").size(), 1u);
  // Giving up on one list does not end the task, which waits for the next one.
  EXPECT_FALSE(rig.ended);
  rig.channel.state = ChannelState::Open;
  rig.writer.send(list_with_active(1));
  rig.writer.reset();
  rig.io.run();
  EXPECT_EQ(rig.channel.sent, std::vector<std::string>{encode_display_list(list_with_active(1))});
  EXPECT_TRUE(rig.ended);
}

TEST(DisplayListSender, ForAViewerThatDoesNotReadOnlyTheNewestListWaitsAndGoesOnceItReads) {
  test_support::LogCapture log;
  SenderRig rig;
  // Makes the channel behave as if the viewer were not reading, until read() is called below.
  rig.channel.went = false;
  rig.start();
  rig.writer.send(list_with_active(0));
  // Real time passes here, unlike with poll(), so any timed retry gets its chance and still must
  // not send.
  rig.io.run_for(std::chrono::milliseconds(60));
  rig.writer.send(list_with_active(1));
  rig.io.run_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(rig.channel.sent.empty()) << "sent while the viewer was not reading";
  rig.channel.read();
  rig.writer.reset();
  rig.io.run();
  // The first list is replaced while it waits, so the viewer gets one message holding the current
  // state and no outdated one before it.
  EXPECT_EQ(rig.channel.sent, std::vector<std::string>{encode_display_list(list_with_active(1))});
  EXPECT_TRUE(rig.ended);
}

}  // namespace
