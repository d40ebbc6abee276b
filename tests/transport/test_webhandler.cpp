// The HTTP client's buffered connection base: the CRLF line reader across
// reads, its size limit, small reads served from the buffer and large ones
// read straight into the caller's memory, the reference count, and a
// mutation fuzz of the line reader against a reference split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/ConvertError.h"
#include "transport/JxUtils.h"
#include "transport/ZqWebHandler.h"

using namespace zq;

namespace {

// A web handler over scripted reads: each InternalRead hands out the next
// piece (cut to the room given); nothing left means the connection ended.
class ScriptedHandler : public TZqWebHandler {
 public:
  std::deque<std::string> pieces;
  std::vector<std::pair<const uint8_t*, int32_t>> reads;  // destination and room of each read
  bool connected = true;
  int readErrors = 0;
  std::string written;
  bool* destroyed = nullptr;

  static ScriptedHandler* Make() { return new ScriptedHandler(); }

 protected:
  ~ScriptedHandler() override {
    if (destroyed) *destroyed = true;
  }
  int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override {
    written.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
    return count;
  }
  bool GetConnected() override { return connected; }
  [[noreturn]] void RaiseReadError() override {
    ++readErrors;
    throw SocketException("connection ended");
  }
  int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
    reads.emplace_back(buffer + offset, count);
    if (pieces.empty()) return 0;
    std::string& p = pieces.front();
    const size_t n = std::min(p.size(), static_cast<size_t>(count));
    std::memcpy(buffer + offset, p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces.pop_front();
    return static_cast<int32_t>(n);
  }
};

struct HandlerRef {
  ScriptedHandler* h = ScriptedHandler::Make();
  ~HandlerRef() { h->Release(); }
  ScriptedHandler* operator->() { return h; }
};

TEST(WebHandler, LinesOfOneReadNeedNoFurtherRead) {
  HandlerRef h;
  h->pieces = {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody"};
  EXPECT_EQ(h->ReadLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(h->ReadLine(), "Server: x");
  EXPECT_EQ(h->ReadLine(), "");
  EXPECT_EQ(h->reads.size(), 1u);
  EXPECT_EQ(h->Buffered(), 4);
}

TEST(WebHandler, LineEndSplitAcrossReadsAndBareLineFeed) {
  HandlerRef h;
  h->pieces = {"abc\r", "\ndef\nghi\r\n"};
  EXPECT_EQ(h->ReadLine(), "abc");
  // A line feed without its carriage return is part of the line.
  EXPECT_EQ(h->ReadLine(), "def\nghi");
  EXPECT_EQ(h->reads.size(), 2u);
}

TEST(WebHandler, ReadLineOnUnusableConnectionReadsNothing) {
  HandlerRef h;
  h->connected = false;
  h->pieces = {"abc\r\n"};
  EXPECT_EQ(h->ReadLine(), "");
  EXPECT_TRUE(h->reads.empty());
}

TEST(WebHandler, EndOfStreamInsideALineIsAReadError) {
  HandlerRef h;
  h->pieces = {"partial"};
  EXPECT_THROW(h->ReadLine(), SocketException);
  EXPECT_EQ(h->readErrors, 1);
}

TEST(WebHandler, LineLimit) {
  HandlerRef h;
  h->pieces = {std::string(5000, 'a') + "\r\n"};
  try {
    h->ReadLine(nullptr, 4096);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Read string is too large to process");
  }
  // The default limit allows long lines; the buffer grows for them.
  HandlerRef g;
  std::string longLine(100000, 'b');
  g->pieces = {longLine.substr(0, 70000), longLine.substr(70000) + "\r\nnext\r\n"};
  EXPECT_EQ(g->ReadLine(), longLine);
  EXPECT_EQ(g->ReadLine(), "next");
}

TEST(WebHandler, SmallReadsComeFromTheBufferLargeOnesDirect) {
  HandlerRef h;
  h->pieces = {"abcd\r\n", "efghijklmnop"};
  h->ReadLine();  // "abcd"
  ASSERT_EQ(h->Buffered(), 0);
  h->pieces = {"wxyz", "0123456789"};
  h->FillReadBuffer(4, -1);
  ASSERT_EQ(h->Buffered(), 4);
  uint8_t out[16] = {};
  // 4 buffered bytes and what one refill gives, up to 10.
  EXPECT_EQ(h->ReadNoWait(out, 0, 10), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "wxyz012345");
  EXPECT_EQ(h->Buffered(), 4);

  HandlerRef d;
  d->pieces = {std::string(4096, 'q')};
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(d->ReadNoWait(big.data(), 0, 4096), 4096);
  ASSERT_EQ(d->reads.size(), 1u);
  EXPECT_EQ(d->reads[0].first, big.data());
  EXPECT_EQ(d->reads[0].second, 4096);
}

TEST(WebHandler, FillReadBufferMakesOneRead) {
  HandlerRef h;
  h->pieces = {std::string(40, 'x'), std::string(100, 'y'), std::string(100, 'z')};
  EXPECT_EQ(h->FillReadBuffer(10, -1), 40);
  EXPECT_EQ(h->FillReadBuffer(100, -1), 140);
  EXPECT_EQ(h->reads.size(), 2u);
  // Enough held: no read.
  EXPECT_EQ(h->FillReadBuffer(100, -1), 140);
  EXPECT_EQ(h->reads.size(), 2u);
  // Nothing arrived and nothing is waited for.
  EXPECT_TRUE(h->WaitForData(0));
  h->ReadNoWait(nullptr, 0, 140);
  EXPECT_EQ(h->Buffered(), 0);
  EXPECT_EQ(h->FillReadBuffer(1, 0), 0);
}

TEST(WebHandler, WriteLineAndReferenceCount) {
  bool destroyed = false;
  ScriptedHandler* h = ScriptedHandler::Make();
  h->destroyed = &destroyed;
  h->WriteLine("GET / HTTP/1.1");
  EXPECT_EQ(h->written, "GET / HTTP/1.1\r\n");
  h->AddRef();
  EXPECT_EQ(h->RefCount(), 2);
  h->Release();
  EXPECT_FALSE(destroyed);
  h->Release();
  EXPECT_TRUE(destroyed);
}

TEST(WebHandler, HttpExceptionKeepsItsDataWhenCloned) {
  const HttpException e("Not Found", 404, "<html>gone</html>");
  try {
    std::rethrow_exception(CloneException(&e));
  } catch (const HttpException& c) {
    EXPECT_STREQ(c.what(), "Not Found");
    EXPECT_EQ(c.StatusCode(), 404);
    EXPECT_EQ(c.ServerMessage(), "<html>gone</html>");
  }
}

// Random streams in random read sizes: the lines read are exactly the
// reference split at carriage return + line feed, and only the two
// documented failures (a line over the limit, the stream ending inside a
// line) escape.
TEST(WebHandler, FuzzLineReaderAgainstReferenceSplit) {
  std::mt19937_64 rng(0x5eed);
  const char alphabet[] = {'a', '\r', '\n', ' ', ':', '\0'};
  for (int round = 0; round < 2000; ++round) {
    std::string stream;
    const size_t len = rng() % 300;
    for (size_t i = 0; i < len; ++i) stream += alphabet[rng() % sizeof alphabet];
    std::vector<std::string> expected;
    size_t start = 0;
    for (size_t p; (p = stream.find("\r\n", start)) != std::string::npos; start = p + 2)
      expected.push_back(stream.substr(start, p - start));
    const size_t tail = stream.size() - start;

    HandlerRef h;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = 1 + rng() % 40;
      h->pieces.push_back(stream.substr(at, n));
      at += n;
    }
    const int32_t limit = 64;
    std::vector<std::string> got;
    try {
      for (;;) got.push_back(h->ReadLine(nullptr, limit));
    } catch (const SocketException&) {
      // The stream ended: every complete line was read first.
      ASSERT_EQ(got, expected) << "round " << round;
    } catch (const Exception& e) {
      ASSERT_STREQ(e.what(), "Read string is too large to process");
      ASSERT_LE(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]);
      ASSERT_GE(expected.size() > got.size() ? expected[got.size()].size() : tail, static_cast<size_t>(limit));
    }
  }
}

}  // namespace
