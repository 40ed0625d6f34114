// The receive door past decryption: datagrams as the socket client hands
// them on, into a real connection whose remote user "a" has audio 10,
// video 11 and retransmission 12, with the arrival times in the input.
// Any check inside WebRTC that a packet reaches aborts: that is a finding.
//
// Input: frames of
//   control  bits 0-1: the source the datagram is stamped with (audio,
//            video, retransmission; 3: as it is), bit 2: toggles deafen,
//            bit 3: toggles the user's local mute, bits 4-7: step shift
//   step     the arrival time moves on by step << shift microseconds
//   length   two bytes, little-endian (cut to what is left)
//   datagram
// With CORVANE_FUZZ_REAL_CLOCK=1 each step is slept on the real clock (at
// most kMaxRealStepUs a step, kMaxRealInputUs an input: a pause of a second
// or two, a missing packet sent after WebRTC gave up asking for it) and
// packets arrive at the clock's reading: WebRTC times frames by its own
// clock, so faults of its timing show only so. The replay program runs the
// timing regressions that way, and scripts/fuzz runs it as
// rtp_receive_real_clock.
// rtp_receive.flags turns libFuzzer's leak check off: WebRTC's threads
// allocate across inputs, so every input would end in a full leak scan
// (a tenth of the speed); the sanitizer test run checks for leaks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/time_utils.h"
#include "tests/fuzz/fuzz_target.h"
#include "voice/connection/connection.h"
#include "voice/media_engine.h"
#include "voice/socket/socket_client.h"

namespace {

using corvane::media::Connection;

constexpr uint32_t kSources[] = {10, 11, 12};
constexpr size_t kMaxDatagram = 1500;
constexpr int64_t kMaxRealStepUs = 2'000'000;
constexpr int64_t kMaxRealInputUs = 6'000'000;

bool RealClock() {
  const char* value = std::getenv("CORVANE_FUZZ_REAL_CLOCK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Datagram {
  uint8_t control;
  int64_t stepUs;
  std::vector<uint8_t> bytes;
};

// One engine and connection for every input, taken down before the process
// ends; each input gets a fresh user "a", so the receive streams (where
// WebRTC's checks sit) start from nothing, and the call is made once
// (making one per input would run a few inputs a second).
class Harness {
 public:
  Harness() : loop_(std::make_shared<corvane::uv::ThreadedEventLoop>()) {
    loop_->PostSync([this] {
      engine_ = std::make_unique<corvane::MediaEngine>(loop_, corvane::AudioModeType::standard,
                                                       "", -1);
      connection_ = std::static_pointer_cast<Connection>(
          engine_->GetEngine()->CreateConnection("me", 1000, 1001, 1002));
    });
  }
  ~Harness() {
    loop_->PostSync([this] {
      connection_.reset();
      engine_.reset();
    });
  }

  template <typename Fn>
  void OnLoop(Fn&& fn) {
    loop_->PostSync(std::forward<Fn>(fn));
  }
  Connection& connection() { return *connection_; }

 private:
  std::shared_ptr<corvane::uv::ThreadedEventLoop> loop_;
  std::unique_ptr<corvane::MediaEngine> engine_;
  std::shared_ptr<Connection> connection_;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

}  // namespace

CORVANE_FUZZ_TARGET(rtp_receive) {
  std::vector<Datagram> datagrams;
  for (size_t at = 0; at + 4 <= size;) {
    const uint8_t control = data[at];
    const int64_t stepUs = int64_t{data[at + 1]} << (control >> 4);
    size_t length = size_t{data[at + 2]} | size_t{data[at + 3]} << 8;
    at += 4;
    length = std::min({length, size - at, kMaxDatagram});
    datagrams.push_back({control, stepUs, {data + at, data + at + length}});
    at += length;
  }

  Harness& harness = TheHarness();
  Connection::ReceiveTally before;
  harness.OnLoop([&] {
    Connection* connection = &harness.connection();
    connection->DestroyUser("a");
    connection->MergeUsers("a", 10, 11, 12);
    connection->SetSelfDeafen(false);
    before = connection->GetReceiveTally();
  });
  int64_t arrivalUs = rtc::TimeMicros();
  bool deafened = false;
  bool muted = false;
  uint64_t given = 0;
  auto deliver = [&](Datagram& d) {
    Connection* connection = &harness.connection();
    if (d.control & 4) {
      deafened = !deafened;
      connection->SetSelfDeafen(deafened);
    }
    if (d.control & 8) {
      muted = !muted;
      if (const auto& user = connection->FindRemoteUser("a"))
        user->SetLocalMute(muted);
    }
    std::vector<uint8_t>& datagram = d.bytes;
    const int source = d.control & 3;
    if (source < 3 && datagram.size() >= corvane::kRtpHeaderLength)
      corvane::WriteBe32(datagram.data() + 8, kSources[source]);

    // What the socket client's decryption lets through, typed and
    // attributed as it does.
    const bool rtcp = corvane::IsRtcp(datagram.data(), datagram.size());
    if (datagram.size() < (rtcp ? corvane::kRtcpHeaderLength : corvane::kRtpHeaderLength))
      return;
    const uint32_t ssrc = rtcp ? corvane::GetRtcpSenderSsrc(datagram.data(), datagram.size())
                               : corvane::GetRtpSsrc(datagram.data());
    const corvane::ReceiveTimes times{arrivalUs, arrivalUs};
    connection->OnPacketReceived(rtcp ? corvane::kPacketTypeRtcp : corvane::kPacketTypeRtp,
                                 datagram.data(), datagram.size(), &times, ssrc);
    ++given;
  };
  if (RealClock()) {
    // Slept here, not on the loop: WebRTC's own tasks run there meanwhile.
    int64_t sleptUs = 0;
    for (Datagram& d : datagrams) {
      const int64_t stepUs = std::min({d.stepUs, kMaxRealStepUs, kMaxRealInputUs - sleptUs});
      sleptUs += stepUs;
      std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
      harness.OnLoop([&] {
        arrivalUs = rtc::TimeMicros();
        deliver(d);
      });
    }
  } else {
    harness.OnLoop([&] {
      for (Datagram& d : datagrams) {
        arrivalUs += d.stepUs;
        deliver(d);
      }
    });
  }
  harness.OnLoop([&] {
    const Connection::ReceiveTally& after = harness.connection().GetReceiveTally();
    FUZZ_CHECK(after.delivered - before.delivered + after.dropped - before.dropped == given);
  });
}
