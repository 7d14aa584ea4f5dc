#include "internal/agent/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vintrel::agent {
namespace {

using namespace std::chrono_literals;

TEST(Queue, DropsWhatHasNoRoomAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.trySend(1));
  EXPECT_TRUE(q.trySend(2));
  EXPECT_FALSE(q.trySend(3));
  EXPECT_EQ(q.tryReceive(), 1);
  EXPECT_TRUE(q.trySend(4));
  EXPECT_EQ(q.tryReceive(), 2);
  EXPECT_EQ(q.tryReceive(), 4);
  EXPECT_EQ(q.tryReceive(), std::nullopt);
}

TEST(Queue, WaitsEndWithAValueOrTheSignal) {
  Queue<int> q(1);
  // A value that is there is taken even when the signal has ended.
  base::StopSignal ended;
  ended.cancel();
  ASSERT_TRUE(q.trySend(7));
  EXPECT_EQ(q.receive(ended), 7);
  EXPECT_EQ(q.receive(ended), std::nullopt);
  EXPECT_TRUE(q.send(8, ended)) << "room wins";
  EXPECT_FALSE(q.send(9, ended)) << "no room, and the signal ended";
  EXPECT_EQ(q.tryReceive(), 8);

  // A receiver waiting for a value, woken by a sender; a sender waiting for room, woken
  // by a receiver.
  base::StopSignal never;
  auto got = std::async(std::launch::async, [&] { return q.receive(never); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.trySend(1));
  EXPECT_EQ(got.get(), 1);
  ASSERT_TRUE(q.trySend(2));
  auto sent = std::async(std::launch::async, [&] { return q.send(3, never); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.tryReceive(), 2);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(q.tryReceive(), 3);

  // Waits that the signal ends.
  base::StopSignal later;
  auto none = std::async(std::launch::async, [&] { return q.receive(later); });
  std::this_thread::sleep_for(20ms);
  later.cancel();
  EXPECT_EQ(none.get(), std::nullopt);
}

TEST(Queue, ASentValueEndsTheSignalSetForIt) {
  Queue<int> q(4);
  base::StopSignal work;
  q.cancelOnSend(work);
  EXPECT_FALSE(work.done());
  ASSERT_TRUE(q.trySend(1));
  EXPECT_TRUE(work.done());

  // Set while a value is waiting: it ends at once.
  base::StopSignal more;
  q.cancelOnSend(more);
  EXPECT_TRUE(more.done());

  // Unset: values no longer end anything.
  EXPECT_EQ(q.tryReceive(), 1);
  base::StopSignal other;
  q.cancelOnSend(other);
  q.cancelOnSend(std::nullopt);
  ASSERT_TRUE(q.send(2, base::StopSignal()));
  EXPECT_FALSE(other.done());
}

}  // namespace
}  // namespace vintrel::agent
