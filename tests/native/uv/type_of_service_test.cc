/*
 * Swaps in a recording setsockopt and checks SetTypeOfService on IPv4 and IPv6 UDP handles.
 * Enabling tries a first marking value and, when that is refused, a fallback, while disabling
 * writes 0. A closing handle returns an error without calling setsockopt.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <vector>

#include "native/uv/threaded_event_loop.h"

namespace corvane::uv {
namespace {

struct SetSockOptCall {
  int level;
  int name;
  int value;
};
std::vector<SetSockOptCall> g_calls;
// Values the replacement refuses with -1 without setting them, so the socket keeps its previous
// value.
std::vector<int> g_refused;

int RecordingSetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  // Reads the option value as an int.
  int v = *static_cast<const int*>(value);
  g_calls.push_back({level, name, v});
  for (int refused : g_refused) {
    if (refused == v) return -1;
  }
  return ::setsockopt(fd, level, name, value, len);
}

int ReadTos(uv_udp_t* handle, int level, int name) {
  uv_os_fd_t fd;
  EXPECT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd), 0);
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

class TypeOfServiceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    uv_loop_init(&loop_);
    // Passing the family to uv_udp_init_ex creates the socket now, so getsockopt has a descriptor
    // to read.
    ASSERT_EQ(uv_udp_init_ex(&loop_, &handle_, GetParam()), 0);
    g_calls.clear();
    g_refused.clear();
    // The globals are cleared before the replacement is installed, so each test starts with no
    // calls and no refusals.
    SetSetSockOptForTesting(&RecordingSetSockOpt);
  }
  void TearDown() override {
    SetSetSockOptForTesting(nullptr);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&handle_))) {
      uv_close(reinterpret_cast<uv_handle_t*>(&handle_), nullptr);
    }
    // Running the loop completes the close; uv_loop_close fails while a handle is still open.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  int Level() const { return GetParam() == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP; }
  int Name() const { return GetParam() == AF_INET6 ? IPV6_TCLASS : IP_TOS; }

  uv_loop_t loop_;
  uv_udp_t handle_;
};

TEST_P(TypeOfServiceTest, MarksFallsBackAndSwitchesOff) {
  EXPECT_EQ(SetTypeOfService(&handle_, true), 0);
  EXPECT_EQ(ReadTos(&handle_, Level(), Name()), 0xA0);

  g_refused = {0xA0};
  EXPECT_EQ(SetTypeOfService(&handle_, true), 0);
  // With 0xA0 refused, the fallback 0x60 is what the socket holds.
  EXPECT_EQ(ReadTos(&handle_, Level(), Name()), 0x60);

  g_refused = {0xA0, 0x60};
  g_calls.clear();
  EXPECT_EQ(SetTypeOfService(&handle_, true), 0);
  // With both values refused the result is still 0, and the recorded calls show setsockopt was
  // tried.
  EXPECT_FALSE(g_calls.empty());

  g_refused.clear();
  EXPECT_EQ(SetTypeOfService(&handle_, false), 0);
  EXPECT_EQ(ReadTos(&handle_, Level(), Name()), 0);
}

TEST_P(TypeOfServiceTest, ClosingHandleReportsErrorWithoutSetSockOpt) {
  uv_close(reinterpret_cast<uv_handle_t*>(&handle_), nullptr);
  g_calls.clear();
  EXPECT_LT(SetTypeOfService(&handle_, true), 0);
  EXPECT_TRUE(g_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, TypeOfServiceTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
}  // namespace corvane::uv
