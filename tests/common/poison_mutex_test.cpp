/*
 * Checks that an exception unwinding through a held guard marks the mutex, while the value stays
 * readable.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/poison_mutex.h"

TEST(PoisonableMutex, AnExceptionEscapingAHolderMarksItAndTheValueStaysUsable) {
  common::PoisonableMutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonableMutex, AnExceptionCaughtInsideTheHolderDoesNotPoison) {
  common::PoisonableMutex<int> m;
  {
    auto g = m.lock();
    // The throw is caught before g is destroyed, so no unwinding passes the guard.
    try { throw 1; } catch (int) {}
  }
  EXPECT_FALSE(m.is_poisoned());
}
