/*
 * Tests the channel that carries player commands, and the shared player status record. Senders and
 * a receiver from make_channel pass items in the order sent, and each receive reports Item,
 * Timeout, Closed or Woken. A waker ends a wait without an item. The channel reads as closed only
 * once every sender is gone and the queued items are drained, and a send fails once the receiver
 * is gone. Copies of the handle from make_player_status see one record.
 */
#include <gtest/gtest.h>

#include <thread>

#include "player/command.hpp"
#include "player/status.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderSent) {
  auto [tx, rx] = make_channel<PlayerCommand>();
  tx.send(LoadCommand{-3.5f, 200.0, "http://127.0.0.1/a"});
  tx.send(PlayCommand{});
  tx.send(SeekCommand{12.5});
  PlayerCommand c;
  ASSERT_EQ(rx.try_recv(c), RecvStatus::Item);
  ASSERT_EQ(c.index(), 0u);
  EXPECT_EQ(std::get<LoadCommand>(c).url, "http://127.0.0.1/a");
  EXPECT_EQ(std::get<LoadCommand>(c).gain_db, -3.5f);
  ASSERT_EQ(rx.recv(c), RecvStatus::Item);
  // The second item, a PlayCommand, sits at variant index 2 of PlayerCommand.
  EXPECT_EQ(c.index(), 2u);
  ASSERT_EQ(rx.recv_for(c, 1ms), RecvStatus::Item);
  EXPECT_EQ(std::get<SeekCommand>(c).seconds, 12.5);
  // The queue is drained but a sender still lives, so try_recv reports Timeout, not Closed.
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Timeout);
}

TEST(Channel, TimedReceiveWaitsForTheTimeoutOrAnItem) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(v, 30ms), RecvStatus::Timeout);
  // With no sender sending, the timed receive waits out the full 30 ms before it reports Timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // The thread captures a copy of tx, so the channel keeps a sender while the thread runs.
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_for(v, 10s), RecvStatus::Item);
  EXPECT_EQ(v, 7);
  producer.join();
}

TEST(Channel, ClosedOnceEverySenderIsGoneAndDrained) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    copy.send(1);
    tx = Sender<int>(std::move(copy));  // the original is replaced; one sender remains
  }
  tx.send(2);
  { auto gone = std::move(tx); }
  int v = 0;
  EXPECT_EQ(rx.recv(v), RecvStatus::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv(v), RecvStatus::Item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.recv(v), RecvStatus::Closed);
  EXPECT_EQ(rx.recv_for(v, 1ms), RecvStatus::Closed);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::thread dropper([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    // The last sender dies here, which must wake the recv that blocks below.
    auto gone = std::move(t);
  });
  int v = 0;
  EXPECT_EQ(rx.recv(v), RecvStatus::Closed);
  dropper.join();
}

TEST(Channel, AWakerEndsAWaitWithoutAnItemAndARingWhileNobodyWaitsIsKept) {
  auto [tx, rx] = make_channel<int>();
  const Waker<int> waker = rx.waker();
  int out = 0;
  std::thread ringer([&] { waker.ring(); });
  EXPECT_EQ(rx.recv(out), RecvStatus::Woken);  // no time-out: only the ring ends it
  ringer.join();
  waker.ring();
  waker.ring();
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Woken);  // two rings while nobody waited: one wake
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Timeout);
  tx.send(5);
  waker.ring();
  EXPECT_EQ(rx.recv(out), RecvStatus::Item);  // an item goes first
  EXPECT_EQ(out, 5);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<PlayerCommand>();
  EXPECT_TRUE(tx.send(PauseCommand{}));
  { auto gone = std::move(rx); }
  // With rx destroyed, send returns false instead of queuing the item.
  EXPECT_FALSE(tx.send(PlayCommand{}));
}

TEST(PlayerStatus, StartsWithTheInitialValuesAndSharesOneRecord) {
  auto status = make_player_status();
  auto other = status;
  const PlayerStatus s = status->snapshot();
  EXPECT_EQ(s.device, "");
  EXPECT_TRUE(s.devices.empty());
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.duration, 0);
  EXPECT_EQ(s.track_gen, 0u);
  EXPECT_FALSE(s.playing || s.ended || s.loading);
  // An update through the copied handle shows in the original's snapshot.
  other->update([](PlayerStatus& p) { p.track_gen = 3; });
  EXPECT_EQ(status->snapshot().track_gen, 3u);
}

}  // namespace
}  // namespace kelvo
