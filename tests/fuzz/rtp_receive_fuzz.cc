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
// rtp_receive.flags turns libFuzzer's leak check off: WebRTC's threads
// allocate across inputs, so every input would end in a full leak scan
// (a tenth of the speed); the sanitizer test run checks for leaks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  Harness& harness = TheHarness();
  harness.OnLoop([&] {
    Connection* connection = &harness.connection();
    connection->DestroyUser("a");
    connection->MergeUsers("a", 10, 11, 12);
    connection->SetSelfDeafen(false);
    const Connection::ReceiveTally before = connection->GetReceiveTally();
    int64_t arrivalUs = rtc::TimeMicros();
    bool deafened = false;
    bool muted = false;
    uint64_t given = 0;
    std::vector<uint8_t> datagram;
    for (size_t at = 0; at + 4 <= size;) {
      const uint8_t control = data[at];
      const uint8_t step = data[at + 1];
      size_t length = size_t{data[at + 2]} | size_t{data[at + 3]} << 8;
      at += 4;
      length = std::min({length, size - at, kMaxDatagram});
      datagram.assign(data + at, data + at + length);
      at += length;

      arrivalUs += int64_t{step} << (control >> 4);
      if (control & 4) {
        deafened = !deafened;
        connection->SetSelfDeafen(deafened);
      }
      if (control & 8) {
        muted = !muted;
        if (const auto& user = connection->FindRemoteUser("a"))
          user->SetLocalMute(muted);
      }
      const int source = control & 3;
      if (source < 3 && datagram.size() >= corvane::kRtpHeaderLength)
        corvane::WriteBe32(datagram.data() + 8, kSources[source]);

      // What the socket client's decryption lets through, typed and
      // attributed as it does.
      const bool rtcp = corvane::IsRtcp(datagram.data(), datagram.size());
      if (datagram.size() < (rtcp ? corvane::kRtcpHeaderLength : corvane::kRtpHeaderLength))
        continue;
      const uint32_t ssrc = rtcp ? corvane::GetRtcpSenderSsrc(datagram.data(), datagram.size())
                                 : corvane::GetRtpSsrc(datagram.data());
      const corvane::ReceiveTimes times{arrivalUs, arrivalUs};
      connection->OnPacketReceived(rtcp ? corvane::kPacketTypeRtcp : corvane::kPacketTypeRtp,
                                   datagram.data(), datagram.size(), &times, ssrc);
      ++given;
    }
    const Connection::ReceiveTally& after = connection->GetReceiveTally();
    FUZZ_CHECK(after.delivered - before.delivered + after.dropped - before.dropped == given);
  });
}
