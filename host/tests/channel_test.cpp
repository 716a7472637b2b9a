/*
 * Checks the channel made by make<T>, which returns a sender and a receiver. A capacity bounds the
 * queue, and without one every send is taken. Values come out in the order they were sent. A send
 * fails with Closed once the receiver is gone. receive waits for a value and returns nullopt once
 * every sender copy is gone and nothing is left.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace tarvo2::host::channel;

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
  // With capacity 2 the third send is Full; taking 1 frees a place, so 4 queues behind 2.
  auto [tx, rx] = make<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), SendResult::Sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, UnboundedTakesEverything) {
  auto [tx, rx] = make<int>();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(tx.try_send(i), SendResult::Sent);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(rx.try_receive(), i);
}

TEST(Channel, ClosesWhenEitherSideIsGone) {
  auto pair = make<std::string>(4);
  auto tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  EXPECT_EQ(tx.try_send("late"), SendResult::Closed);

  auto [tx2, rx2] = make<int>();
  {
    auto copy = tx2;  // every copy is a sender
    copy.try_send(7);
    // The default Sender replaces tx2, and copy ends with the block, so no sender is left.
    tx2 = Sender<int>();
  }
  EXPECT_EQ(rx2.receive(), 7) << "what was sent stays readable";
  EXPECT_EQ(rx2.receive(), std::nullopt) << "no sender left: the receiver stops waiting";
}

TEST(Channel, ReceiveWaitsForAnotherThread) {
  auto [tx, rx] = make<int>(1);
  // Capacity 1 makes the producer spin on Full; its sender is moved in, so its end leaves no
  // sender.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i)
      while (tx.try_send(i) == SendResult::Full) std::this_thread::yield();
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.receive(), i);
  producer.join();
  EXPECT_EQ(rx.receive(), std::nullopt);
}
