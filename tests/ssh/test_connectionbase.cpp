// The channel registry of the SSH connection base and the owner semaphore
// that keeps a channel alive while another thread dispatches to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ssh/JxClient.h"

using namespace zq;

namespace {

// A connection with no transport behind it, so the registry and semaphore of the base class run on
// their own. Nothing is sent or received: the connect, disconnect and version steps are empty.
class RegistryConnection : public TSshConnection {
 public:
  RegistryConnection() : TSshConnection(TSshConnectionParameters()) {}
  void ExchangeVersions() override {}
  // Throws because there is no packet to return a reference to.
  TDataPacket& ReadData(int32_t) override { throw EJxError(seSocketClosed); }
  void Connect(TZqVio*) override {}
  void Disconnect(std::string_view) override {}
  // Clears only the closed flag, which is enough for new channels to get a number and be
  // registered.
  void Open() { SetClosed(false); }
};

// Writes each callback with the channel's number to a log shared by the test's channels, so one
// vector shows the order across channels. Only the pointer is kept, so the log must outlive them.
class RecordingChannel : public TSshChannel {
 public:
  RecordingChannel(TSshConnection* c, std::vector<std::string>* log) : TSshChannel(kSshChannelSession, c), log_(log) {}
  int32_t Send(const uint8_t*, int32_t, int32_t count) override { return count; }
  void Close() override { log_->push_back("close " + std::to_string(LocalChannel())); }
  void AdjustWindow() override { log_->push_back("adjust " + std::to_string(LocalChannel())); }
  void DoClosed() override { log_->push_back("closed " + std::to_string(LocalChannel())); }

 private:
  std::vector<std::string>* log_;
};

}  // namespace

TEST(SshConnectionBase, ChannelNumbersAndRegistry) {
  std::vector<std::string> log;
  RegistryConnection connection;
  RecordingChannel early(&connection, &log);
  EXPECT_EQ(early.LocalChannel(), 0u);  // the connection was closed
  connection.Open();
  RecordingChannel first(&connection, &log), second(&connection, &log);
  EXPECT_EQ(first.LocalChannel(), 1u);
  EXPECT_EQ(second.LocalChannel(), 2u);
  EXPECT_EQ(connection.FindChannel(2), &second);
  // A successful FindChannel leaves the semaphore held, so it is given back here. The misses below
  // have no release.
  connection.ReleaseSemaphore();
  EXPECT_EQ(connection.FindChannel(0), nullptr);
  connection.ResumeChannels();
  // Detach logs "closed 1" without a "close 1", whereas CloseAllChannels logs both for channels 2
  // and 3.
  first.Detach();
  EXPECT_EQ(connection.FindChannel(1), nullptr);
  RecordingChannel third(&connection, &log);
  EXPECT_EQ(third.LocalChannel(), 3u);  // numbers are never reused
  connection.CloseAllChannels();
  EXPECT_EQ(log, (std::vector<std::string>{"adjust 1", "adjust 2", "closed 1", "close 2", "closed 2", "close 3",
                                           "closed 3"}));
  EXPECT_EQ(connection.FindChannel(3), nullptr);
}

TEST(SshConnectionBase, DetachWaitsForTheDispatchingThread) {
  std::vector<std::string> log;
  RegistryConnection connection;
  connection.Open();
  auto channel = std::make_unique<RecordingChannel>(&connection, &log);
  std::atomic<bool> found{false}, released{false};
  std::thread dispatcher([&] {
    ASSERT_EQ(connection.FindChannel(1), channel.get());
    // Set only after the lookup, so the main thread starts Detach while the semaphore is held.
    found = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Must come before the release: set afterwards, Detach could return first and the check would
    // fail at random.
    released = true;
    connection.ReleaseSemaphore();
  });
  while (!found) std::this_thread::yield();
  channel->Detach();
  EXPECT_TRUE(released.load());  // Detach came back only after the release
  dispatcher.join();
  // The dispatching thread itself never blocks on its own semaphore.
  connection.Open();
  RecordingChannel again(&connection, &log);
  ASSERT_NE(connection.FindChannel(again.LocalChannel()), nullptr);
  // The release comes after this on the same thread, so a Detach that waited here would hang the
  // test.
  again.Detach();
  connection.ReleaseSemaphore();
}

TEST(SshConnectionBase, ChannelOpenHandshake) {
  std::vector<std::string> log;
  RegistryConnection connection;
  connection.Open();
  RecordingChannel channel(&connection, &log);
  EXPECT_FALSE(channel.WaitForOpen(10));
  channel.OpenRefused("administratively prohibited");
  // True means that an answer has arrived, even a refusal; OpenResult tells which.
  EXPECT_TRUE(channel.WaitForOpen(0));
  EXPECT_FALSE(channel.OpenResult());
  EXPECT_EQ(channel.OpenErrorText(), "administratively prohibited");
  channel.OpenConfirmed();
  EXPECT_TRUE(channel.OpenResult());
  EXPECT_TRUE(channel.OpenErrorText().empty());
  EXPECT_TRUE(channel.IsClosed());  // no socket: the connection is closed
  channel.MarkClosed();
  EXPECT_FALSE(channel.WaitForData(1, 10));
  EXPECT_THROW(RecordingChannel(nullptr, &log), EJxError);
}
