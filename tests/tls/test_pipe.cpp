// The byte pipe and memory pool: size classes and caching, write-flush-read
// round trips across segments, segment recycling, pause and resume, and the
// misuse errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tls/JxPipe.h"

using namespace zq;

namespace {

std::string PipeText(TJxPipe& pipe) {
  TJxReadResult r;
  EXPECT_TRUE(pipe.Reader().TryRead(r));
  std::string s;
  r.Buffer.ForEach([&](const uint8_t* p, int32_t n) { s.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); });
  pipe.Reader().AdvanceTo(r.Buffer.End());
  return s;
}

void Write(TJxPipe& pipe, const std::string& s, int32_t hint = 0) {
  auto mem = pipe.Writer().GetMemory(std::max<int32_t>(hint, static_cast<int32_t>(s.size())));
  std::memcpy(mem.data(), s.data(), s.size());
  pipe.Writer().Advance(static_cast<int32_t>(s.size()));
}

}  // namespace

TEST(MemoryPool, ClassesAndCache) {
  TJxMemoryPool pool;
  auto a = pool.Rent(5000);
  EXPECT_EQ(a.Size, 16384);
  auto big = pool.Rent(70000);
  EXPECT_EQ(big.Size, 70000);
  pool.Return(big);  // freed, not cached
  pool.Return(a);
  EXPECT_EQ(pool.CachedCount(16384), 1);
  auto again = pool.Rent(16384);
  EXPECT_EQ(again.Data, a.Data);
  pool.Return(again);
  std::vector<TJxMemoryPool::TBlock> blocks;
  for (int i = 0; i < 65; ++i) blocks.push_back(pool.Rent(4096));
  for (auto& b : blocks) pool.Return(b);
  EXPECT_EQ(pool.CachedCount(4096), 64);  // the 65th went back to the heap
  pool.Return({});
}

TEST(Pipe, WriteFlushReadAndRecycle) {
  TJxPipe pipe({4096, 0, 0});
  Write(pipe, "0123456789");
  EXPECT_FALSE(pipe.Writer().Flush().IsCompleted);
  EXPECT_EQ(pipe.ChainLength(), 1);
  EXPECT_EQ(PipeText(pipe), "0123456789");
  EXPECT_EQ(pipe.ChainLength(), 0);  // the chain emptied
  EXPECT_EQ(pipe.SpareSegmentCount(), 1);
  // Across segments: a record that does not fit the rest of the first.
  Write(pipe, std::string(4000, 'a'));
  Write(pipe, std::string(3000, 'b'));
  pipe.Writer().Flush();
  EXPECT_EQ(pipe.ChainLength(), 2);
  const std::string all = PipeText(pipe);
  EXPECT_EQ(all, std::string(4000, 'a') + std::string(3000, 'b'));
  EXPECT_EQ(pipe.UnconsumedLength(), 0);
  // Steady traffic reuses the same spare segments.
  for (int i = 0; i < 100; ++i) {
    Write(pipe, std::string(1000, 'x'));
    pipe.Writer().Flush();
    ASSERT_EQ(PipeText(pipe).size(), 1000u);
  }
  EXPECT_LE(pipe.SpareSegmentCount(), 2);
}

TEST(Pipe, PartialConsumeKeepsTheRest) {
  TJxPipe pipe({4096, 0, 0});
  Write(pipe, "hello world");
  pipe.Writer().Flush();
  TJxReadResult r;
  ASSERT_TRUE(pipe.Reader().TryRead(r));
  TJxSequencePosition mid{r.Buffer.Start().Segment, r.Buffer.Start().Index + 6};
  pipe.Reader().AdvanceTo(mid, r.Buffer.End());
  // Everything was examined: the reader now waits for more data.
  EXPECT_FALSE(pipe.Reader().TryRead(r));
  Write(pipe, "!");
  pipe.Writer().Flush();
  EXPECT_EQ(PipeText(pipe), "world!");
}

TEST(Pipe, PauseAndResume) {
  TJxPipe pipe({4096, 8192, 4096});
  Write(pipe, std::string(8192, 'z'), 8192);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TJxReadResult r;
    ASSERT_TRUE(pipe.Reader().TryRead(r));
    // Consume down to 4000 unread: below the resume threshold.
    TJxSequencePosition p{r.Buffer.Start().Segment, 8192 - 4000};
    pipe.Reader().AdvanceTo(p, p);
  });
  const auto result = pipe.Writer().Flush(5000);  // paused until the reader catches up
  reader.join();
  EXPECT_FALSE(result.IsCanceled);
  EXPECT_FALSE(pipe.WriterPaused());
  EXPECT_EQ(pipe.UnconsumedLength(), 4000);
  // A paused writer that nobody drains times out.
  Write(pipe, std::string(5000, 'y'));
  try {
    pipe.Writer().Flush(30);
    FAIL();
  } catch (const OperationCanceledException& e) {
    EXPECT_STREQ(e.what(), "The writing timed out after 30 milliseconds");
  }
}

TEST(Pipe, MisuseErrors) {
  TJxPipe pipe({4096, 0, 0});
  try {
    pipe.Writer().GetMemory(-1);
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "SizeHint");
  }
  auto mem = pipe.Writer().GetMemory(10);
  EXPECT_THROW(pipe.Writer().Advance(static_cast<int32_t>(mem.size()) + 1), ArgumentException);
  Write(pipe, "abc");
  pipe.Writer().Flush();
  TJxReadResult r;
  ASSERT_TRUE(pipe.Reader().TryRead(r));
  EXPECT_THROW(pipe.Reader().TryRead(r), InvalidOperationException);  // a read already in progress
  EXPECT_THROW(pipe.Reader().AdvanceTo(r.Buffer.End(), r.Buffer.Start()), InvalidOperationException);
  pipe.Reader().AdvanceTo(r.Buffer.Start(), r.Buffer.End());
  EXPECT_THROW(pipe.Reader().AdvanceTo(r.Buffer.End()), InvalidOperationException);  // no read in progress
  pipe.Writer().Complete();
  EXPECT_THROW(pipe.Writer().GetMemory(1), InvalidOperationException);
  pipe.Reader().Complete();
  EXPECT_THROW(pipe.Reader().TryRead(r), InvalidOperationException);
  EXPECT_THROW(TJxReadOnlySequence(nullptr, 0, nullptr, 0), ArgumentException);
}

TEST(Pipe, ContinuationsRunByCallMode) {
  TJxPipe pipe({4096, 0, 0});
  int direct = 0;
  pipe.OnReaderContinuation = [&] { ++direct; };
  Write(pipe, "a");
  pipe.Writer().Flush();
  EXPECT_EQ(direct, 1);  // on the flushing thread
  EXPECT_EQ(PipeText(pipe), "a");
  std::atomic<int> queued{0};
  pipe.CallbackCallMode = TJxEventCallMode::ecAsynchronous;
  pipe.OnReaderContinuation = [&] { ++queued; };
  Write(pipe, "b");
  pipe.Writer().Flush();
  for (int i = 0; i < 200 && queued.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queued.load(), 1);  // on the event processor's thread
  pipe.OnReaderContinuation = nullptr;
}
