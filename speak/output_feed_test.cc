/*
 * Tests the audio feed and the played reports. It checks fill_output's frame layout and sample
 * conversions, that it never waits on a held queue or a full played channel, that a stop drops the
 * queue, finish_playback's three ways out, and how played reports are grouped and encoded. The
 * Feed helper owns the stop flag, the receiving end of the played channel and the OutputFeed.
 */
#include "speak/output_feed.h"

#include <gtest/gtest.h>

#include <thread>

#include "proto/message.h"
#include "speak/played.h"

namespace morvel::speak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the receiver next to the feed so blocks sent during a test can be read back with try_recv;
// with report false the feed gets no played sender.
struct Feed {
  explicit Feed(uint32_t channels, bool report = true) {
    std::optional<Sender<PlayedBlock>> tx;
    if (report) {
      auto [sender, receiver] = make_bounded_channel<PlayedBlock>(kPlayedBacklog);
      tx = std::move(sender);
      played = std::move(receiver);
    }
    // The feed gets a copy of stop, yet a later f.stop.set() reaches it, so StopFlag copies share
    // one flag.
    feed = std::make_unique<OutputFeed>(stop, channels, std::move(tx));
  }
  StopFlag stop;
  Receiver<PlayedBlock> played;
  std::unique_ptr<OutputFeed> feed;
};

TEST(FillOutput, EachFrameTakesTheNextSampleOnEveryChannel) {
  Feed f(2);
  queue_samples(*f.feed, std::vector<float>{0.5f, 1.5f, -1.0f});
  // Eight floats on two channels are four frames, one more than the three queued samples, so the
  // last frame is silence.
  std::vector<float> buffer(8, 9.0f);
  fill_output(*f.feed, std::span(buffer));
  EXPECT_EQ(buffer, (std::vector<float>{0.5f, 0.5f, 1.5f, 1.5f, -1.0f, -1.0f, 0.0f, 0.0f}));
  // One value per frame, before conversion, silence included.
  EXPECT_EQ(f.played.try_recv(), (PlayedBlock{0.5f, 1.5f, -1.0f, 0.0f}));

  // The integer devices get the same frames converted; a part frame at the
  // end is silence.
  Feed mono(1);
  queue_samples(*mono.feed, std::vector<float>{1.5f, -1.0f});
  std::vector<int16_t> i16(3);
  fill_output(*mono.feed, std::span(i16));
  // Three mono frames from two samples: the out-of-range 1.5 comes out as 32767, and the third
  // frame, with the queue empty, is 0.
  EXPECT_EQ(i16, (std::vector<int16_t>{32767, -32768, 0}));
  queue_samples(*mono.feed, std::vector<float>{-1.0f});
  std::vector<uint16_t> u16(2);
  fill_output(*mono.feed, std::span(u16));
  // Unsigned 16-bit puts silence at 32768, so -1.0 is 0 and the empty-queue frame is 32768.
  EXPECT_EQ(u16, (std::vector<uint16_t>{0, 32768}));
  queue_samples(*f.feed, std::vector<float>{0.5f});
  std::vector<int32_t> i32(5);
  fill_output(*f.feed, std::span(i32));
  // Five int32 slots on two channels are two frames and one leftover slot: 0.5 becomes 1 << 30 on
  // both channels, and the second frame and the leftover slot are 0.
  EXPECT_EQ(i32, (std::vector<int32_t>{1 << 30, 1 << 30, 0, 0, 0}));
}

TEST(FillOutput, NeverWaitsForTheQueueNorTheReporter) {
  Feed f(1);
  queue_samples(*f.feed, std::vector<float>(10, 0.25f));
  std::vector<float> buffer(4, 9.0f);
  {
    // The main thread holds the queue: this buffer is silence and the queue
    // stays as it was.
    std::lock_guard held(f.feed->lock);
    // Runs on another thread because calling try_lock on a std::mutex from the thread that already
    // owns it is undefined.
    std::thread audio([&] { fill_output(*f.feed, std::span(buffer)); });
    audio.join();
  }
  EXPECT_EQ(buffer, std::vector<float>(4, 0.0f));
  // The silent buffer is still reported, as one zero per frame.
  EXPECT_EQ(f.played.try_recv(), PlayedBlock(4, 0.0f));
  fill_output(*f.feed, std::span(buffer));
  // The silent fill left the ten queued samples alone, so the next four come out now.
  EXPECT_EQ(buffer, std::vector<float>(4, 0.25f));
  EXPECT_TRUE(f.played.try_recv());

  // A reporter that does not keep up loses blocks, not time.
  for (int i = 0; i < 3 * static_cast<int>(kPlayedBacklog); ++i) fill_output(*f.feed, std::span(buffer));
  std::size_t blocks = 0;
  while (f.played.try_recv()) ++blocks;
  EXPECT_EQ(blocks, kPlayedBacklog);
}

TEST(FillOutput, AStopDropsTheQueueAtTheNextBuffer) {
  Feed f(1, false);
  // 48000 samples, far more than one 480-frame buffer takes, so the queue is still nearly full
  // when the stop comes.
  queue_samples(*f.feed, std::vector<float>(48000, 0.25f));
  std::vector<float> buffer(480);
  fill_output(*f.feed, std::span(buffer));
  EXPECT_EQ(buffer.front(), 0.25f);
  f.stop.set();
  fill_output(*f.feed, std::span(buffer));
  EXPECT_EQ(buffer, std::vector<float>(480, 0.0f));
  // Taking the lock shows the stop emptied the queue rather than only muting the output.
  std::lock_guard guard(f.feed->lock);
  EXPECT_TRUE(f.feed->queue.empty());
}

TEST(FinishPlayback, ReturnsOnAnEmptyQueueAStopOrTheLimit) {
  {
    // Empty and not stopped: the device's own tail is waited for.
    Feed f(1, false);
    const auto start = Clock::now();
    finish_playback(*f.feed);
    // The queue is empty from the start, so only the 150 ms tail is waited for.
    EXPECT_GE(Clock::now() - start, 150ms);
  }
  {
    // A minute of audio nobody plays: a stop ends the wait.
    Feed f(1, false);
    // No device drains these sixty seconds of samples, so without the stop the wait would run to
    // the default 60 s limit.
    queue_samples(*f.feed, std::vector<float>(48000 * 60, 0.25f));
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      f.stop.set();
    });
    const auto start = Clock::now();
    finish_playback(*f.feed);
    stopper.join();
    // The bound sits far below the 60 s limit, so it separates a stop from a timeout even on a
    // slow machine.
    EXPECT_LT(Clock::now() - start, 20s) << "a stop did not end the wait";
  }
  {
    Feed f(1, false);
    queue_samples(*f.feed, std::vector<float>(10, 0.25f));
    const auto start = Clock::now();
    finish_playback(*f.feed, 200ms);
    // Ten samples never drain without a device, so the 200 ms limit runs out and the 150 ms tail
    // follows, making at least 350 ms.
    EXPECT_GE(Clock::now() - start, 350ms);  // the limit, then the tail
    EXPECT_LT(Clock::now() - start, 20s);
  }
}

TEST(PlayedReports, BatchesOfTwentyMillisecondsAsBase64Pcm) {
  EXPECT_EQ(played_pcm(std::vector<float>{0.0f, 1.0f, -1.0f, 0.5f}), "AAD/fwGA/z8=");
  EXPECT_EQ(played_pcm({}), "");

  auto [tx, rx] = make_bounded_channel<PlayedBlock>(kPlayedBacklog);
  // Twenty milliseconds at 48000 is 960 samples. The tenth block takes the total to 1000, which
  // the test expects as one line; the 500 after it stay below a batch.
  for (int i = 0; i < 10; ++i) tx.send(PlayedBlock(100, 0.5f));  // 1000 samples: one line
  for (int i = 0; i < 5; ++i) tx.send(PlayedBlock(100, 0.5f));   // 500: never reported
  { auto gone = std::move(tx); }
  ::testing::internal::CaptureStdout();
  // The sender was moved out and destroyed just above, closing the channel, so report_played
  // returns once it has drained the fifteen blocks.
  report_played(std::move(rx), 48000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The trailing newline is cut off before parsing.
  auto line = proto::parse_json_line(out.substr(0, out.size() - 1));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["event"], "played");
  EXPECT_EQ((*line)["rate"], 48000);
  EXPECT_EQ((*line)["pcm"], played_pcm(std::vector<float>(1000, 0.5f)));
  // The raw text is checked as well, because the parsed line no longer shows the key order.
  EXPECT_TRUE(out.starts_with("{\"event\":\"played\",\"pcm\":\"")) << "keys in byte order";
}

}  // namespace
}  // namespace morvel::speak
