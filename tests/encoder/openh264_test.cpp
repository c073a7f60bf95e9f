// The real software encoder: synthetic NV12 pictures through OpenH264, checked at the bitstream level
// and, when ffprobe is installed, by a real decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "encoder/encoder.h"
#include "encoder/h264_stream.h"
#include "encoder_test_support.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using encoder_test::SyntheticNv12;

// Lists the NAL unit types of one access unit in stream order.
std::vector<uint8_t> nal_types(const std::vector<uint8_t>& au) {
  std::vector<uint8_t> types;
  for (const auto& nal : encoder::split_annexb(au.data(), au.size())) types.push_back(nal.type);
  return types;
}

bool has_nal(const std::vector<uint8_t>& au, uint8_t type) {
  auto t = nal_types(au);
  return std::find(t.begin(), t.end(), type) != t.end();
}

// Opens at a fixed 30 fps. A failure is reported here but doesn't stop the test; the caller gets
// null and must assert on it before use.
std::unique_ptr<encoder::H264Encoder> open(uint32_t w, uint32_t h, uint32_t bitrate) {
  auto opened = encoder::open_encoder(encoder::Device{}, {w, h, 30, bitrate});
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
  if (!opened) return nullptr;
  return std::move(*opened);
}

// Draws picture number index and encodes it with a timestamp of 33 ms times index, so callers must
// pass rising indices to keep time moving forward. On failure it reports the error and returns an
// empty list, which the callers' size checks then catch.
std::vector<encoder::EncodedFrame> encode(encoder::H264Encoder& enc, SyntheticNv12& source, int index) {
  source.draw(index);
  auto out = encoder::encode_frame(enc, source.frame(), std::chrono::milliseconds(33) * index);
  EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
  return out ? std::move(*out) : std::vector<encoder::EncodedFrame>{};
}

// Returns what the command prints to standard output, or an empty string if it can't be started.
// Error output is included only when the command redirects it.
std::string run(const std::string& command) {
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    pclose(p);
  }
  return output;
}

TEST(OpenH264Encoder, StreamStartsWithConstrainedBaselineIdrAndHonoursForcedKeyframes) {
  // Must come before open(), because the events checked below are logged while the encoder is
  // being opened.
  auto logs = encoder_test::capture_logs();
  auto enc = open(1920, 1080, 6'000'000);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->hardware);

  auto selected = logs->find("selected H.264 encoder");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].field("encoder"), "OpenH264");
  EXPECT_EQ(selected[0].field("hardware"), "false");
  EXPECT_EQ(logs->find("no hardware H.264 encoder is available; falling back to software. Expect high CPU use "
                       "and reduced frame rates at 1920x1080.")
                .size(),
            1u);
  auto tuning = logs->find("encoder tuning applied");
  ASSERT_EQ(tuning.size(), 1u);
  EXPECT_EQ(tuning[0].field("skipped"), "[]");
  auto ready = logs->find("H.264 encoder ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("bitrate_kbps"), "6000");

  SyntheticNv12 source(1920, 1080);
  std::vector<encoder::EncodedFrame> stream;
  for (int i = 0; i < 5; ++i) {
    auto out = encode(*enc, source, i);
    // Each picture must come out at once: the encoder may not hold frames back, and the indices
    // below rely on one output per input.
    ASSERT_EQ(out.size(), 1u) << "frame " << i;
    stream.push_back(std::move(out[0]));
  }

  const auto& first = stream[0];
  EXPECT_TRUE(first.keyframe);
  // Types 7, 8 and 5 are the SPS, the PPS and an IDR slice; a decoder needs all three to start at
  // this frame.
  EXPECT_TRUE(has_nal(first.data, 7));
  EXPECT_TRUE(has_nal(first.data, 8));
  EXPECT_TRUE(has_nal(first.data, 5));
  auto sps = encoder::read_sps_header(first.data.data(), first.data.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->profile_idc, 66);
  EXPECT_EQ(sps->constraint_flags, 0xe0);
  EXPECT_EQ(sps->level_idc, 40);  // 8,160 macroblocks at 30 fps
  // Guards the byte accesses that follow.
  ASSERT_GE(first.data.size(), 4u);
  EXPECT_EQ(first.data[0], 0);
  EXPECT_EQ(first.data[1], 0);

  for (int i = 1; i < 5; ++i) {
    EXPECT_FALSE(stream[i].keyframe) << "frame " << i;
    EXPECT_FALSE(has_nal(stream[i].data, 5)) << "frame " << i;
    // Type 1 is a slice of a non-IDR picture, so these frames depend on earlier ones.
    EXPECT_TRUE(has_nal(stream[i].data, 1)) << "frame " << i;
    EXPECT_EQ(stream[i].time, std::chrono::milliseconds(33) * i);
  }

  // The request covers one picture only: frame 5 must be an IDR and frame 6 an ordinary frame
  // again.
  encoder::force_keyframe(*enc);
  auto forced = encode(*enc, source, 5);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_TRUE(forced[0].keyframe);
  EXPECT_TRUE(has_nal(forced[0].data, 5));
  auto after = encode(*enc, source, 6);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].keyframe);
  // Moved only after the checks above are done with them. The stream now holds 5 + 2 = 7 frames,
  // the count that ffprobe must report.
  stream.push_back(std::move(forced[0]));
  stream.push_back(std::move(after[0]));

  // A real decoder reads the stream as Constrained Baseline at the encoded size.
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
  // The process id keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("vca-encoder-" + std::to_string(::getpid()) + ".h264");
  {
    // The inner scope closes the file, so all the bytes are written out before ffprobe opens it.
    std::ofstream file(path, std::ios::binary);
    for (const auto& f : stream) file.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  }
  // Counting frames makes ffprobe decode the whole stream, not just its headers. Its errors are
  // merged into the output so that a failed check prints them.
  std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,profile,width,height,level,nb_read_frames -of default=nw=1 '" +
                          path.string() + "' 2>&1");
  // Removed before the checks, so a failing one leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=1920"), std::string::npos) << probe;
  // 1080 is not a multiple of 16: 68 macroblock rows cover 1,088 lines, so the SPS has to crop 8
  // of them.
  EXPECT_NE(probe.find("height=1080"), std::string::npos) << probe;
  EXPECT_NE(probe.find("level=40"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=7"), std::string::npos) << probe;
}

TEST(OpenH264Encoder, LevelFollowsThePictureSize) {
  struct Case {
    uint32_t w, h;
    uint8_t level;
  };
  // 854x480 rounds up to 54x30 = 1,620 macroblocks, or 48,600 a second at 30 fps. That is over
  // level 3's 40,500, hence 31. 640x360 makes 40x23 = 920, or 27,600 a second, and stays at 30.
  for (const Case& c : {Case{1280, 720, 31}, Case{854, 480, 31}, Case{640, 360, 30}, Case{2560, 1440, 50}}) {
    auto enc = open(c.w, c.h, 3'500'000);
    ASSERT_TRUE(enc);
    SyntheticNv12 source(c.w, c.h);
    auto out = encode(*enc, source, 0);
    ASSERT_EQ(out.size(), 1u);
    auto sps = encoder::read_sps_header(out[0].data.data(), out[0].data.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->level_idc, c.level) << c.w << "x" << c.h;
    EXPECT_EQ(sps->constraint_flags, 0xe0) << c.w << "x" << c.h;
  }
}

TEST(OpenH264Encoder, PicturesTooSmallForTheEncoderFailTheOpen) {
  auto logs = encoder_test::capture_logs();
  auto r = encoder::open_encoder(encoder::Device{}, {8, 8, 30, 2'000'000});
  ASSERT_FALSE(r);
  // The caller gets this general message; the encoder's own reason is found only in the log event
  // checked next.
  EXPECT_EQ(r.error().to_string(), "no H.264 encoder on this system accepted the GPU driving this display (8x8 at 30 fps)");
  auto skipped = logs->find("encoder does not work with this display's GPU; trying the next one");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("error"),
            "SetInputType: the encoder rejected NV12 at this resolution: OpenH264 encodes pictures of at least 16x16");
}

// The level follows the picture size, so a rate above the level's limit (the session may ask for up
// to 50 Mb/s) is served at that limit rather than refused, which would end the capture.
TEST(OpenH264Encoder, BitrateAboveTheLevelLimitIsAccepted) {
  auto enc = open(1280, 720, 3'500'000);
  ASSERT_TRUE(enc);
  SyntheticNv12 source(1280, 720);
  // Encodes one picture first, so the new rate reaches an encoder that is already running.
  encode(*enc, source, 0);
  auto changed = encoder::set_bitrate(*enc, 50'000'000);
  ASSERT_TRUE(changed) << changed.error().to_string();
  // The settings keep the requested rate, not the 14 Mb/s that level 3.1 allows.
  EXPECT_EQ(enc->settings.bitrate, 50'000'000u);
  // Forces an IDR so that the next output carries an SPS whose level can be read.
  encoder::force_keyframe(*enc);
  auto out = encode(*enc, source, 1);
  ASSERT_EQ(out.size(), 1u);
  auto sps = encoder::read_sps_header(out[0].data.data(), out[0].data.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->level_idc, 31);
}

TEST(OpenH264Encoder, BitrateChangeRetargetsTheOutput) {
  auto logs = encoder_test::capture_logs();
  auto enc = open(1280, 720, 8'000'000);
  ASSERT_TRUE(enc);
  SyntheticNv12 source(1280, 720);
  // The plain pattern could cost too few bits to reach either target; the noisy texture makes the
  // output size follow the bitrate.
  source.set_detail(true);

  // Encodes count pictures starting at index from and adds up their sizes. Calls must follow on
  // from one another, as the index also sets the timestamp.
  auto bytes_over = [&](int from, int count) {
    size_t total = 0;
    for (int i = from; i < from + count; ++i)
      for (const auto& f : encode(*enc, source, i)) total += f.data.size();
    return total;
  };
  bytes_over(0, 30);  // let the rate control settle
  // 15 frames last about half a second, so 8 Mb/s allows roughly 500,000 bytes here and 1 Mb/s
  // roughly 62,500.
  const size_t high = bytes_over(30, 15);

  ASSERT_TRUE(encoder::set_bitrate(*enc, 1'000'000));
  EXPECT_EQ(enc->settings.bitrate, 1'000'000u);
  auto retarget = logs->find("bitrate retargeted");
  ASSERT_EQ(retarget.size(), 1u);
  EXPECT_EQ(retarget[0].field("from_kbps"), "8000");
  EXPECT_EQ(retarget[0].field("to_kbps"), "1000");

  // Discarded, to give the rate control time to come down to the new target.
  bytes_over(45, 30);
  const size_t low = bytes_over(75, 15);
  // The target drops eightfold but only a threefold drop is required, which leaves room for rate
  // control that doesn't hit its target exactly.
  EXPECT_LT(low * 3, high) << "high " << high << " bytes, low " << low << " bytes";
}

}  // namespace
