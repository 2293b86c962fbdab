/*
 * Tests the audio backlog, a queue of sample blocks that keeps only the newest thirty seconds and
 * writes one note on stderr for a run of overflow. Also tests forward_microphone, which moves a
 * channel's blocks into a shared backlog and closes it once the sending side is gone.
 */
#include "wake/backlog.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;

TEST(AudioBacklogTest, KeepsTheNewestThirtySeconds) {
  AudioBacklog backlog(1000);  // 1 kHz: 30 s are 30000 samples
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 40; ++i) backlog.push(voice::Block(1000, static_cast<float>(i)));
  const std::string notes = ::testing::internal::GetCapturedStderr();
  // Forty one-second blocks overflow the thirty-second limit by ten, yet exactly one line reaches
  // stderr.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1) << notes;  // one note for the whole overflow
  AudioBacklog::Next first = backlog.pop(0ms);
  ASSERT_TRUE(first.block);
  // Blocks 0 to 9 were dropped, so the oldest block left is filled with 10.
  EXPECT_EQ((*first.block)[0], 10.0f);
  int left = 0;
  while (backlog.pop(0ms).block) ++left;
  // Thirty blocks remain in all: the one popped above plus these 29.
  EXPECT_EQ(left, 29);

  // Drained, a later overflow is noted again; closed, the end reads as such.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 31; ++i) backlog.push(voice::Block(1000));
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  backlog.close();
  // Drains what is left after close so that the next pop finds the backlog both empty and closed.
  while (backlog.pop(0ms).block) {
  }
  EXPECT_TRUE(backlog.pop(10ms).closed);
}

TEST(AudioBacklogTest, ForwardsUntilCaptureEnds) {
  auto [sender, receiver] = make_channel<voice::Block>();
  std::shared_ptr<AudioBacklog> backlog = forward_microphone(std::move(receiver), 16000);
  sender.send(voice::Block(160, 0.5f));
  AudioBacklog::Next next = backlog->pop(30s);
  ASSERT_TRUE(next.block);
  EXPECT_EQ(next.block->size(), 160u);
  // Replacing the sender with an empty one drops the only sender, which ends the forwarding and
  // closes the backlog.
  sender = Sender<voice::Block>();  // capture stops
  EXPECT_TRUE(backlog->pop(30s).closed);
}

}  // namespace
}  // namespace morvel::wake
