#include "tunnel/mux_buffers.hpp"

#include <gtest/gtest.h>

namespace zq::tunnel {
namespace {

TEST(PayloadPool, ReusedBuffersHoldExactlyTheNewBytes) {
  PayloadPool pool(2);
  Bytes full = pool.copy_of(Bytes(PayloadPool::ROOM, 1));
  const std::uint8_t* storage = full.data();
  pool.give_back(std::move(full));
  EXPECT_TRUE(full.empty());
  EXPECT_EQ(pool.size(), 1u);

  // A shorter payload in the reused buffer: its own bytes and length, nothing of the old ones.
  Bytes reused = pool.copy_of(Bytes(5000, 2));
  EXPECT_EQ(reused.data(), storage);
  EXPECT_EQ(reused, Bytes(5000, 2));
  EXPECT_EQ(pool.size(), 0u);

  // Small payloads get a buffer of their own size, which the pool does not keep.
  Bytes small = pool.copy_of(Bytes(10, 3));
  EXPECT_EQ(small, Bytes(10, 3));
  pool.give_back(std::move(small));
  EXPECT_EQ(pool.size(), 0u);

  // At most `limit` buffers wait in the pool.
  Bytes a = pool.copy_of(Bytes(PayloadPool::ROOM, 5)), b = pool.copy_of(Bytes(PayloadPool::ROOM, 6));
  Bytes c = pool.copy_of(Bytes(PayloadPool::ROOM, 7));
  pool.give_back(std::move(a));
  pool.give_back(std::move(b));
  pool.give_back(std::move(c));
  EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
}  // namespace zq::tunnel
