// Counting received audio packets by sequence number: wrap-arounds, gaps,
// late packets and restarts of the sender's numbering.

#include "voice/connection/receive_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::media {
namespace {

TEST(ReceiveCounterTest, SequenceTable) {
  struct Case {
    std::string name;
    std::vector<uint16_t> sequence;
    uint32_t received;
    int16_t cycles;
    uint16_t first;
    uint16_t highest;
    uint16_t pending;
  };
  const std::vector<Case> cases = {
      {"first packet starts", {7}, 1, 0, 7, 7, 7},
      {"wrap counts a cycle", {65534, 65535, 0, 1}, 4, 1, 65534, 1, 65534},
      {"repeat of the highest counts", {10, 10}, 2, 0, 10, 10, 10},
      {"gap below the dropout", {100, 3099}, 2, 0, 100, 3099, 100},
      {"far jump waits", {100, 5000}, 1, 0, 100, 100, 5000},
      {"far jump confirmed restarts", {100, 5000, 5001}, 1, 0, 5001, 5001, 5001},
      {"far jumps that do not follow", {100, 5000, 9000, 5001}, 1, 0, 100, 100, 5001},
      {"late packet counts, highest stays", {100, 101, 99}, 3, 0, 100, 101, 100},
      {"more than the dropout back is a jump", {5000, 1999}, 1, 0, 5000, 5000, 1999},
      // A restart begins a new numbering: the old cycles would count 65536
      // losses each against it.
      {"restart after a wrap clears cycles", {65535, 0, 1, 9000, 9001, 9002}, 2, 0, 9001, 9002,
       9001},
      // No wrap-around in the confirmation.
      {"pending 65535 is never followed", {30000, 65535, 0}, 1, 0, 30000, 30000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveCounter counter;
    EXPECT_FALSE(counter.IsStarted());
    for (uint16_t s : c.sequence)
      counter.Update(s);
    EXPECT_TRUE(counter.IsStarted());
    EXPECT_EQ(counter.GetReceived(), c.received);
    EXPECT_EQ(counter.GetCycles(), c.cycles);
    EXPECT_EQ(counter.GetFirst(), c.first);
    EXPECT_EQ(counter.GetHighest(), c.highest);
    EXPECT_EQ(counter.GetPending(), c.pending);
  }
}

}  // namespace
}  // namespace corvane::media
