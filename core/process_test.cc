#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace morvel {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  return o;
}

bool pid_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ProcessTest, ReadsLinesWritesInputAndReapsOnWait) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->write("one\ntwo\nlast without end"));
  p->close_stdin();
  std::vector<std::string> lines;
  while (true) {
    auto line = p->read_line();
    ASSERT_TRUE(line) << line.error().text();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last without end"}));
  ExitStatus s = p->wait();
  EXPECT_TRUE(s.success());
  EXPECT_EQ(s.text(), "exit status: 0");
  EXPECT_FALSE(pid_exists(p->pid()));
}

TEST(ProcessTest, ReadExactTakesBinaryDataAfterALineAndFailsWhenItIsCutShort) {
  // A line, then 70,000 bytes (more than one pipe's worth), then 3 bytes of
  // a block of 10 that never completes.
  auto p = Process::spawn(shell("printf 'size\\nab'; head -c 69998 /dev/zero; printf 'xyz'"));
  ASSERT_TRUE(p) << p.error().text();
  auto line = p->read_line();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "size");
  auto block = p->read_exact(70'000);
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->substr(0, 2), "ab");
  EXPECT_EQ(block->find_first_not_of('\0', 2), std::string::npos);
  auto cut = p->read_exact(10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "unexpected end of file after 3 of 10 bytes");
  EXPECT_TRUE(p->wait().success());
}

TEST(ProcessTest, ReadsUnderADeadlineAndKillsAndReapsAChildThatMissesIt) {
  // Each child sends part of what is read and then hangs; the second and
  // third first send a whole line, which the deadline does not hold up.
  struct Case {
    const char* script;
    bool frame;  // read a line, then 10 bytes into a buffer
  };
  for (const Case& c : {Case{"printf 'no end'; exec sleep 60", false}, Case{"printf 'ok\\nab'; exec sleep 60", true},
                        Case{"printf 'ok\\n'; exec sleep 60", true}}) {
    SCOPED_TRACE(c.script);
    auto p = Process::spawn(shell(c.script));
    ASSERT_TRUE(p) << p.error().text();
    const pid_t pid = p->pid();
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    Result<void> outcome;
    if (c.frame) {
      auto line = p->read_line(deadline);
      ASSERT_TRUE(line && *line) << (line ? "end of output" : line.error().text());
      EXPECT_EQ(**line, "ok");
      std::vector<uint8_t> frame(10);
      outcome = p->read_exact_into(frame, deadline);
    } else {
      auto line = p->read_line(deadline);
      outcome = line ? Result<void>() : Result<void>(std::unexpected(line.error()));
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "the child did not answer in time");
    EXPECT_TRUE(p->timed_out());
    EXPECT_TRUE(p->reaped());
    EXPECT_FALSE(pid_exists(pid)) << "the child was left behind";
  }
}

TEST(ProcessTest, ReadExactIntoFillsTheBufferAndReportsAnEarlyEnd) {
  auto p = Process::spawn(shell("printf 'line\\nabcdefgh'"));
  ASSERT_TRUE(p) << p.error().text();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto line = p->read_line(deadline);
  ASSERT_TRUE(line && *line);
  std::vector<uint8_t> frame(5);
  ASSERT_TRUE(p->read_exact_into(frame, deadline));
  EXPECT_EQ(std::string(frame.begin(), frame.end()), "abcde");
  auto cut = p->read_exact_into(frame, deadline);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "unexpected end of file after 3 of 5 bytes");
  EXPECT_FALSE(p->timed_out());
  EXPECT_TRUE(p->wait().success());
}

TEST(ProcessTest, ReadAllCollectsBothStreamsAndStatus) {
  auto p = Process::spawn(shell("printf 'out'; printf 'err' >&2; exit 3"));
  ASSERT_TRUE(p);
  auto out = p->read_all(10s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "out");
  EXPECT_EQ(out->err, "err");
  EXPECT_EQ(out->status.text(), "exit status: 3");
}

TEST(ProcessTest, ReadAllKillsAndReapsAChildThatHangs) {
  // Both a child that hangs itself and one whose grandchild keeps the output
  // open must end the wait at the limit, with the child reaped.
  for (std::string script : {"exec sleep 30", "sleep 30; echo late"}) {
    auto p = Process::spawn(shell(script));
    ASSERT_TRUE(p);
    pid_t pid = p->pid();
    auto out = p->read_all(200ms);
    ASSERT_FALSE(out) << script;
    EXPECT_EQ(out.error().text(), "no answer within 200 ms");
    EXPECT_TRUE(p->reaped());
    EXPECT_FALSE(pid_exists(pid)) << script;
  }
}

TEST(ProcessTest, ReadAllStopsAChildThatWritesTooMuch) {
  // Output up to the cap is collected whole; a child that goes on writing
  // (on either stream) is killed and reaped without waiting for the limit.
  auto at_cap = Process::spawn(shell("head -c 4096 /dev/zero"));
  ASSERT_TRUE(at_cap);
  auto out = at_cap->read_all(10s, 4096);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out.size(), 4096u);

  for (std::string script : {"exec yes", "exec yes >&2"}) {
    auto p = Process::spawn(shell(script));
    ASSERT_TRUE(p);
    pid_t pid = p->pid();
    auto over = p->read_all(60s, 4096);
    ASSERT_FALSE(over) << script;
    EXPECT_EQ(over.error().text(), "more than 4096 bytes of output");
    EXPECT_TRUE(p->reaped());
    EXPECT_FALSE(pid_exists(pid)) << script;
  }
}

TEST(ProcessTest, KillEndsTheChildWithItsSignal) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.new_process_group = true;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  EXPECT_FALSE(p->try_wait());
  EXPECT_TRUE(p->kill());
  ExitStatus s = p->wait();
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_EQ(s.text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(p->kill()) << "a reaped child is never signalled again";
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    auto p = Process::spawn(o);
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  EXPECT_FALSE(pid_exists(pid));
}

TEST(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto p = Process::spawn(shell("if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                " ]; then echo leaked; else echo clean; fi"));
  ::close(leaky);
  ASSERT_TRUE(p);
  auto out = p->read_all(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "clean\n");
}

TEST(ProcessTest, EnvironmentVariablesAreRemovedAndSet) {
  ::setenv("MORVEL_PROCESS_TEST_GONE", "1", 1);
  auto o = shell("echo ${MORVEL_PROCESS_TEST_GONE-unset} $MORVEL_PROCESS_TEST_SET");
  o.unset_env = {"MORVEL_PROCESS_TEST_GONE"};
  o.set_env = {{"MORVEL_PROCESS_TEST_SET", "here"}};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  auto out = p->read_all(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "unset here\n");
}

TEST(ProcessTest, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  o.stdin_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  p->wait();
  auto w = p->write(std::string(1 << 16, 'x'));
  EXPECT_FALSE(w);
}

TEST(ProcessTest, TakenPipeEndsOutliveTheHandOverAndTheChildIsStillReaped) {
  // cat echoes its input and then writes "bye" on standard error; the three
  // ends are taken away and used on their own, as the voice helpers' threads
  // do, while the Process only reaps.
  SpawnOptions o = shell("cat; echo bye >&2");
  o.stdin_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  OwnedFd in = p->take_stdin(), out = p->take_stdout(), err = p->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(p->take_stdin()) << "an end is handed out once";
  EXPECT_FALSE(p->write("x")) << "the Process no longer writes to a taken input";

  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  auto read_to_end = [](int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  };
  EXPECT_EQ(read_to_end(out.get()), "hello\n");
  EXPECT_EQ(read_to_end(err.get()), "bye\n");
  EXPECT_TRUE(p->wait().success());
}

TEST(ProcessTest, ANonBlockingInputFailsAtOnceWhenTheChildDoesNotRead) {
  // The child never reads; a blocking write of more than a pipe holds would
  // wait for ever, the non-blocking one stops with EAGAIN.
  SpawnOptions o = shell("exec sleep 30");
  o.stdin_mode = Stdio::Pipe;
  o.nonblocking_stdin = true;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  OwnedFd in = p->take_stdin();
  const std::string block(1 << 20, 'x');
  ssize_t n = ::write(in.get(), block.data(), block.size());
  EXPECT_LT(n, static_cast<ssize_t>(block.size()));
  n = ::write(in.get(), block.data(), block.size());
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
  const pid_t pid = p->pid();
  *p = Process::spawn(shell("true")).value();  // replacing a running child kills and reaps it
  EXPECT_FALSE(pid_exists(pid));
}

TEST(ProcessTest, AMissingProgramIsAnError) {
  SpawnOptions o;
  o.argv = {"/nonexistent/helper"};
  auto p = Process::spawn(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().phrase(), "starting /nonexistent/helper");
}

}  // namespace
}  // namespace morvel
