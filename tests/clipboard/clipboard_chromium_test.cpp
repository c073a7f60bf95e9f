// The real agent on an Xvfb display, the signaling server of tools/ and the viewer page in headless
// Chromium, with xclip as the machine's other X client: copies go both ways through the session.
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/agent_fixture.h"
#include "support/xvfb.h"

namespace {

using test_support::shell_output;

// A CF_HTML block as a Windows program puts it on the clipboard, and the fragment it carries.
const std::string kHtmlFragment = "<b>bold</b> &amp; <i>more</i>";
const std::string kHtmlBlock =
    "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000202\r\nStartFragment:0000000139\r\n"
    "EndFragment:0000000168\r\n<html><body>\r\n<!--StartFragment--><b>bold</b> &amp; <i>more</i>"
    "<!--EndFragment-->\r\n</body></html>";

// 1 MiB of numbered lines with a two-byte character in each, so frame and transfer boundaries
// fall inside characters.
std::string mebibyte_text() {
  const std::size_t size = 1u << 20;
  std::string text;
  char line[32];
  for (std::size_t i = 0; text.size() + 11 <= size; ++i) {
    std::snprintf(line, sizeof line, "%07zu \xC3\xA9\n", i % 10000000);
    text += line;
  }
  text.append(size - text.size(), 'x');
  return text;
}

void xclip_in(const std::string& data, const std::string& target = "") {
  FILE* p = popen(("xclip -selection clipboard -i" + (target.empty() ? "" : " -t '" + target + "'")).c_str(), "w");
  ASSERT_NE(p, nullptr);
  fwrite(data.data(), 1, data.size(), p);
  ASSERT_EQ(pclose(p), 0);
}

struct Viewer : InteractiveViewer {
  // The machine's copies the page has received whole, once there are `count` of them.
  Json copies(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Json r;
    do {
      r = command({{"cmd", "clipboard"}, {"op", "copies"}})["result"];
      if (r.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  }
};

TEST(ClipboardChromium, CopiesGoBothWays) {
  std::string error;
  auto xvfb = test_support::Xvfb::start("640x480x24", &error);
  ASSERT_TRUE(xvfb) << error;
  test_support::ScopedDisplay display(xvfb->display());
  Server server;
  ASSERT_NE(server.port, 0) << server.child.out();
  xclip_in("copied before the session");
  Agent agent(server.port, xvfb->display());
  ASSERT_EQ(agent.device_id.size(), 9u) << agent.child->out();

  test_support::TempDir profile_tmp;
  std::size_t active_from = 0;
  const auto connect = [&](Viewer& viewer) {
    viewer.child = std::make_unique<ChildProcess>(
        NODE_EXECUTABLE,
        std::vector<std::string>{TOOLS_DIR "/viewer/drive.mjs", "--port", std::to_string(server.port), "--device",
                                 agent.device_id, "--password", agent.password, "--timeout", "90", "--until",
                                 "channel:clipboard", "--interactive"},
        test_support::ProcessOptions{.env = {{"TMPDIR", profile_tmp.path()}}});
    const auto at = agent.child->wait_for("clipboard sharing active", 90s, active_from);
    if (at) active_from = *at + 1;
    // The agent's service is up before the channel is open on both ends: session start also waits
    // for the chat window, so a copy made right away could meet a channel still connecting.
    return at.has_value() && viewer.command({{"cmd", "until"}, {"cond", "channels:6"}, {"timeout", 90}})["ok"] == true;
  };
  Viewer viewer;
  ASSERT_TRUE(connect(viewer)) << agent.child->out();
  std::this_thread::sleep_for(2s);  // the watcher has taken the start content as seen

  // Machine to viewer.
  xclip_in("h\xC3\xA9llo");
  Json copies = viewer.copies(1);
  ASSERT_EQ(copies.size(), 1u) << copies << agent.child->out();
  EXPECT_EQ(copies[0]["seq"], 1);
  EXPECT_EQ(copies[0]["format"], "text");
  EXPECT_EQ(copies[0]["text"], "h\xC3\xA9llo");
  EXPECT_EQ(copies[0]["data"], "h\xC3\xA9llo");

  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8AgEAAkEA\n-----END PRIVATE KEY-----\n";
  xclip_in(key);
  Json held;
  for (int i = 0; i < 100 && held.is_null(); ++i) {
    const Json events = viewer.command({{"cmd", "clipboard"}, {"op", "events"}})["result"];
    for (const auto& e : events)
      if (e["t"] == "held") held = e;
    if (held.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(held.is_null()) << agent.child->out();
  EXPECT_EQ(held["kind"], "a private key");
  viewer.command({{"cmd", "clipboard"}, {"op", "release"}, {"seq", 9}});
  copies = viewer.copies(2);
  ASSERT_EQ(copies.size(), 2u) << copies;
  EXPECT_EQ(copies[1]["seq"], 9);
  EXPECT_EQ(copies[1]["data"], key);

  // HTML offered alone: the fragment, and its text converted from it.
  xclip_in(kHtmlBlock, "HTML Format");
  copies = viewer.copies(3);
  ASSERT_EQ(copies.size(), 3u) << copies << agent.child->out();
  EXPECT_EQ(copies[2]["format"], "html");
  EXPECT_EQ(copies[2]["data"], kHtmlFragment);
  EXPECT_EQ(copies[2]["text"], "bold & more");

  const std::string big = mebibyte_text();
  xclip_in(big);
  copies = viewer.copies(4);
  ASSERT_EQ(copies.size(), 4u) << agent.child->out();
  EXPECT_EQ(copies[3]["size"], big.size());
  EXPECT_TRUE(copies[3]["data"] == big) << copies[3]["data"].get<std::string>().size();

  // Viewer to machine: written, readable by another client, and not sent back.
  Json sent = viewer.command({{"cmd", "clipboard"}, {"op", "send"}, {"format", "text"}, {"data", "from the viewer \xE2\x9C\x93"}});
  EXPECT_EQ(sent["result"]["t"], "ok") << sent;
  EXPECT_EQ(shell_output("xclip -selection clipboard -o"), "from the viewer \xE2\x9C\x93");
  // Each copy is seen as the agent's own write before the next one is made.
  std::size_t own_write_from = 0;
  const auto own_write_seen = [&] {
    const auto at = agent.child->wait_for("clipboard change was our own write; not sending it back", 10s,
                                          own_write_from);
    if (at) own_write_from = *at + 1;
    return at.has_value();
  };
  EXPECT_TRUE(own_write_seen()) << agent.child->out();
  sent = viewer.command({{"cmd", "clipboard"}, {"op", "send"}, {"format", "text"}, {"data", big}});
  EXPECT_EQ(sent["result"]["t"], "ok") << sent;
  const std::string read_back = shell_output("xclip -selection clipboard -o");
  EXPECT_TRUE(read_back == big) << read_back.size();
  EXPECT_TRUE(own_write_seen()) << agent.child->out();
  sent = viewer.command({{"cmd", "clipboard"}, {"op", "send"}, {"format", "html"}, {"data", kHtmlFragment}});
  EXPECT_EQ(sent["result"]["t"], "ok") << sent;
  EXPECT_TRUE(contains(shell_output("xclip -selection clipboard -o -t TARGETS"), "HTML Format"));
  EXPECT_EQ(shell_output("xclip -selection clipboard -o -t 'HTML Format'"), kHtmlBlock);
  EXPECT_TRUE(own_write_seen()) << agent.child->out();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(viewer.command({{"cmd", "clipboard"}, {"op", "copies"}})["result"].size(), 4u) << agent.child->out();

  viewer.command({{"cmd", "quit"}});
  viewer.child->stop();
  // The last copy stays readable after the viewer has left.
  EXPECT_EQ(shell_output("xclip -selection clipboard -o -t 'HTML Format'"), kHtmlBlock);

  // A second session starts afresh: nothing of the first is sent, and its copies count from 1.
  Viewer second;
  ASSERT_TRUE(connect(second)) << agent.child->out();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(second.command({{"cmd", "clipboard"}, {"op", "events"}})["result"], Json::array());
  xclip_in("second session");
  copies = second.copies(1);
  ASSERT_EQ(copies.size(), 1u) << agent.child->out();
  EXPECT_EQ(copies[0]["seq"], 1);
  EXPECT_EQ(copies[0]["data"], "second session");
  second.command({{"cmd", "quit"}});
  second.child->stop();
  agent.child->stop();
}

}  // namespace
