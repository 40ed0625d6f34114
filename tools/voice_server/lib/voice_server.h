#pragma once

#include <jsoncpp/json/value.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/encryption/packet_crypter.h"
#include "tools/voice_server/lib/relay_injector.h"
#include "tools/voice_server/lib/replay.h"

// A voice server for loopback only, for tests and the demo: answers IP
// discovery, echoes pings, decrypts media with a given key, reflects audio
// back under another synchronisation source or relays it between peers,
// misbehaves on request, and stops by itself after a bounded time.
namespace corvane::tools {

// Ways to misbehave; each can be switched while the server runs.
struct VoiceServerFaults {
  // Answer nothing at all.
  bool silent = false;
  // Answer IP-discovery requests only from the N-th on (1: from the first).
  int answerFromRequest = 1;
  // Answer IP discovery with the request's synchronisation source + 1.
  bool wrongSsrc = false;
  // Every answer leaves from a second socket (same host, another port).
  bool answerFromSecondSocket = false;
  // Discovery responses carry an address field without a NUL byte, and
  // reflected audio is sealed properly but has a CSRC count and an extension
  // word count that point past its end.
  bool malformed = false;
  // Reflected audio is sealed with another key.
  bool wrongKey = false;
  // Relay mode: RTP of this source is forwarded to no one (0: none).
  uint32_t withheldSource = 0;
  // Relay mode: what the relay forwards before this time (steady clock,
  // microseconds) waits until then and leaves in order, as a stalled link
  // delivers what it held; 0: nothing is held.
  int64_t holdUntilUs = 0;
};

struct VoiceServerOptions {
  // "127.0.0.1" or "::1" (any loopback address); anything else is refused.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Encryption mode name and its 32-byte key; without them every media
  // datagram counts as a decryption failure.
  std::string mode;
  std::vector<uint8_t> key;
  // The server stops by itself after this time (1 ms to 10 minutes).
  int durationMs = 30000;
  // Reflect decrypted RTP back to its sender.
  bool reflect = true;
  // Synchronisation source of reflected audio; 0: the sender's + 1.
  uint32_t reflectSsrc = 0;
  // Per source: RTP of a source listed here is reflected under its entry
  // (audio 1234 -> 5678, video 1235 -> 5679), so one client hears its own
  // streams as another user's; other sources as reflectSsrc says.
  std::map<uint32_t, uint32_t> reflectSsrcs;
  VoiceServerFaults faults;

  // Relay mode (reflection off): a peer is the address whose IP-discovery
  // request carried its ssrc (a new ssrc; a known one moves only with a
  // datagram from the new address that opens under its key); each RTP and RTCP datagram a peer sends from
  // its own sources (that ssrc and the next two: video, retransmission) is
  // decrypted with the peer's key and sealed again for every other peer
  // with that peer's key. A registration no datagram under its key has
  // confirmed goes after kUnconfirmedPeerHoldMs (or, the relay full, the
  // oldest such gives way to a newcomer), any after kSilentPeerDropMs
  // without a datagram from its address. A member let go comes back with
  // a datagram that opens under its own key (peerKeys) from any address,
  // or, on the shared key, under a source no member owns.
  bool relay = false;
  // Per-peer keys by ssrc; a peer without one uses `key`.
  std::map<uint32_t, std::vector<uint8_t>> peerKeys;
  // Seeded network weather on relayed datagrams: loss (0 to 100 percent)
  // and a delay drawn from 0 to jitterMs (0 to kMaxRelayJitterMs).
  double lossPercent = 0.0;
  int jitterMs = 0;
  uint64_t seed = 1;
  // Clear RTP packets kept per source for CapturedPayloads (0: none; at
  // most kMaxCapturedPackets). The first ones are kept.
  size_t capturePackets = 0;

  // Replay (relay mode): `replaySenders` speakers with the ssrcs from
  // replayBaseSsrc on, then `replaySilentSenders` that send only silence
  // frames; each sends one packet every 20 ms to every peer, sealed for it.
  int replaySenders = 0;
  int replaySilentSenders = 0;
  uint32_t replayBaseSsrc = 100000;

  // The clock registrations age by (microseconds); the steady clock when
  // empty. Called on the server thread.
  std::function<int64_t()> clockUs;
};

inline constexpr int kMaxRelayJitterMs = 1000;
inline constexpr size_t kMaxCapturedPackets = 1 << 16;
// Relayed datagrams waiting for their delay at most.
inline constexpr size_t kRelayQueueCapacity = 4096;
// Peers a relay serves at most; later ones are neither registered nor
// answered unless an unconfirmed registration gives way.
inline constexpr size_t kMaxRelayPeers = 64;
// A registration whose address has sent nothing under its key holds its
// place this long: a plaintext request costs the asker nothing.
inline constexpr int kUnconfirmedPeerHoldMs = 5000;
// Nor does it give way to a newcomer sooner than this: a flood of requests
// would otherwise turn every place over before an honest joiner's first
// datagram arrives.
inline constexpr int kUnconfirmedPeerMinHoldMs = 1000;
// A registration whose address has sent nothing at all (clients ping every
// 5 s) goes after this long: the member left.
inline constexpr int kSilentPeerDropMs = 15000;
// Replay senders at most (speakers and silent ones): 10,000 packets a second
// per receiver keep a 10-minute run inside the receiver's nonce range.
inline constexpr int kMaxReplaySenders = 200;

inline constexpr int kMaxVoiceServerDurationMs = 10 * 60 * 1000;

// One decrypted RTP packet as the server saw it.
struct ReceivedRtpPacket {
  uint16_t sequence = 0;
  uint8_t payloadType = 0;
  size_t size = 0;  // the decrypted packet, header included
  bool silence = false;
  int speaker = -1;  // the speaker element's value (id 9), -1 without one
  int audioLevel = -1;  // the audio-level element's level (id 1), -1 without one
};

// One clear RTP packet as the server received it (before any relay loss).
struct CapturedRtpPacket {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint8_t payloadType = 0;
  bool marker = false;
  int speaker = -1;     // the speaker element's value (id 9), -1 without one
  int audioLevel = -1;  // the audio-level element's level (id 1), -1 without one
  int64_t arrivalUs = 0;  // steady clock, microseconds
  size_t size = 0;        // the clear packet, header included
  std::vector<uint8_t> payload;  // after header, extension and padding
};

// Reads a key file: 64 hexadecimal digits (surrounding white space allowed)
// or exactly 32 raw bytes. The error text never contains key material.
bool LoadKeyFile(const std::string& path, std::vector<uint8_t>* key, std::string* error);

class VoiceServer {
 public:
  explicit VoiceServer(VoiceServerOptions options);
  ~VoiceServer();
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  // Validates the options, binds and starts the server thread; a server
  // starts once. False with a reason when the options are refused or binding
  // fails.
  bool Start(std::string* error);
  // Stops the thread and waits for it; safe to call more than once.
  void Stop();
  // Waits up to timeoutMs for the server to stop (by itself or by Stop).
  bool WaitUntilStopped(int timeoutMs);
  bool IsRunning() const;

  // The bound port (after Start).
  uint16_t port() const { return port_; }
  // The port that answers leave from with answerFromSecondSocket.
  uint16_t secondPort() const { return secondPort_; }

  void SetFaults(const VoiceServerFaults& faults);

  // "requestsSeen", "pingsEchoed", "datagramsReceived", "packetsDecrypted",
  // "decryptionFailures", "silenceFramesSeen", "packetsReflected",
  // "oversizedDatagrams",
  // "typeOfService" (the distinct type-of-service bytes of received
  // datagrams, in order of first arrival), "port", "stoppedBy", and
  // "streams": per received RTP source (decimal text) "packets",
  // "silenceFrames", "withSpeaker", "withAudioLevel", "payloadTypes" (in order
  // of first arrival), "sequenceBreaks" (packets not numbered one after the
  // one before) and "lastSequence". In relay mode also "relay": "peers"
  // (ssrc -> address), "foreignSourceDrops" (media a peer sent under a
  // source not its own: RTP by its source, RTCP by any block's sender),
  // "unknownPeerDrops" (media from addresses that are no peer's, and that
  // do not open under the key of the peer whose source they carry),
  // "queueOverflows", "expiredPeers" (registrations let go unconfirmed or
  // silent, or giving way), and per direction ("1111>2222") "rtpForwarded",
  // "rtcpForwarded", "rtpDropped", "rtcpDropped", "delayed" and
  // "forwardedBySource", "droppedBySource" and "droppedBetweenBySource"
  // (dropped between the first and the last packet forwarded, as the
  // receiver can count them) (RTP, by the packet's own ssrc). With replay senders also "replay": "senders", "silentSenders",
  // "baseSsrc", "ticks" (20 ms steps sent) and "packetsSent" (over all peers).
  Json::Value Report() const;
  // The captured clear RTP packets of one source, in arrival order.
  std::vector<CapturedRtpPacket> CapturedPayloads(uint32_t ssrc) const;
  // The last kPacketLogLength packets of one source, oldest first.
  static constexpr size_t kPacketLogLength = 1024;
  // Sources beyond this many are not logged.
  static constexpr size_t kMaxLoggedSources = 64;
  std::vector<ReceivedRtpPacket> RecentPackets(uint32_t ssrc) const;
  // `stoppedBy`, when given, names what stopped the server in place of
  // the server's own reason (a program's signal).
  bool WriteReport(const std::string& path, std::string* error, const char* stoppedBy = nullptr) const;

 private:
  struct Peer;
  struct RelayPeer;
  struct Direction {
    uint64_t rtpForwarded = 0;
    uint64_t rtcpForwarded = 0;
    uint64_t rtpDropped = 0;
    uint64_t rtcpDropped = 0;
    uint64_t delayed = 0;
    // How much later than due a delayed datagram left at worst: the
    // relay's thread fell behind, and the jitter was that much more.
    int64_t delayedLateUs = 0;
    std::map<uint32_t, uint64_t> forwardedBySource;
    std::map<uint32_t, uint64_t> droppedBySource;
    // RTP dropped before the first packet forwarded of each source and
    // since its last: a receiver counts loss only between the two.
    struct Edges {
      bool forwarded = false;
      uint64_t before = 0;
      uint64_t since = 0;
    };
    std::map<uint32_t, Edges> edgesBySource;
  };
  struct StreamLog {
    uint64_t packets = 0;
    uint64_t silenceFrames = 0;
    uint64_t withSpeaker = 0;
    uint64_t withAudioLevel = 0;
    uint64_t sequenceBreaks = 0;
    std::vector<int> payloadTypes;
    std::deque<ReceivedRtpPacket> recent;
    std::vector<CapturedRtpPacket> captured;
  };
  struct Stats {
    uint64_t requestsSeen = 0;
    uint64_t pingsEchoed = 0;
    uint64_t datagramsReceived = 0;
    uint64_t packetsDecrypted = 0;
    uint64_t decryptionFailures = 0;
    uint64_t silenceFramesSeen = 0;
    uint64_t packetsReflected = 0;
    uint64_t oversizedDatagrams = 0;
    uint64_t unknownPeerDrops = 0;
    uint64_t foreignSourceDrops = 0;
    uint64_t queueOverflows = 0;
    uint64_t expiredPeers = 0;
    uint64_t replayTicks = 0;
    uint64_t replayPacketsSent = 0;
    std::map<uint32_t, std::string> peers;
    std::map<std::pair<uint32_t, uint32_t>, Direction> directions;
    std::vector<int> typeOfService;
    std::string stoppedBy;
    std::map<uint32_t, StreamLog> streams;
  };

  void Run();
  void HandleDatagram(uint8_t* data, size_t length, const Peer& peer);
  void AnswerDiscovery(const uint8_t* request, const Peer& peer, const VoiceServerFaults& faults);
  // Under mutex_.
  void LogRtpLocked(const uint8_t* packet, size_t length);
  // Registers a new ssrc at the address of its discovery request (the
  // address's earlier registration goes); false when the relay will not
  // serve it (another member's source: AddPeer; or too many peers, unless
  // unconfirmed requests hold places and a datagram under the shared key
  // could register it).
  bool RegisterPeer(uint32_t ssrc, const Peer& peer);
  // Adds a registration, the oldest unconfirmed one giving way when the
  // relay is full; null when every place is confirmed, or when `ssrc`'s
  // sources (announced, + 1, + 2) overlap a member's, or a key's (a keyed
  // `ssrc` gives way only to a key below it), whoever came first.
  RelayPeer* AddPeer(uint32_t ssrc, const Peer& peer);
  // The member or key whose sources overlap `ssrc`'s as AddPeer refuses.
  std::optional<uint32_t> OverlappedBy(uint32_t ssrc) const;
  // Registers, confirmed, the member whose own key opens (in place) a
  // datagram from an unknown address carrying `source`, or, when no member
  // owns `source` and no key of its own names it, the member `source` whose
  // datagram opens under the shared key; null when none does or there is
  // no room.
  RelayPeer* RegisterByKey(uint8_t* data, size_t* plainLength, uint32_t source, const Peer& from);
  RelayPeer* AddConfirmedPeer(uint32_t ssrc, const Peer& from);
  // Whether a datagram under the shared key registers member `source`.
  bool SharedKeyNames(uint32_t source) const;
  // Removes the registration at `address`, its nonce range returned.
  void DropPeersAt(const Peer& address);
  // Notes a datagram from `address`.
  void NoteHeard(const Peer& address);
  // Lets unconfirmed and silent registrations go, their nonce ranges
  // returned.
  void ExpirePeers();
  int64_t NowUs() const;
  void PublishPeers();
  // With mutex_ held.
  void PublishPeersLocked();
  // Whether `source` is `peer`'s to send from.
  bool Owns(const RelayPeer& peer, uint32_t source) const;
  // A warning about the registrations (let go, not served), throttled: a
  // flood of requests must not flood the log.
  bool ShouldWarnOfPeers();
  void Relay(uint8_t* data, size_t length, const Peer& from, const VoiceServerFaults& faults);
  // Sends the relayed datagrams that are due; returns the poll timeout
  // (ms) until the next one, or -1.
  int ReleaseDelayed();
  // Sends a sealed datagram to the peer `toSsrc` now and counts it.
  void SendToPeer(uint32_t fromSsrc, uint32_t toSsrc, const uint8_t* data, size_t length);
  // Sends the replay steps that are due; returns the microseconds until the
  // next one, or -1 without replay.
  int64_t SendReplay();
  void SendReplayStep(uint64_t step);
  void Reflect(uint8_t* packet, size_t length, const Peer& peer, const VoiceServerFaults& faults);
  void SendTo(const uint8_t* data, size_t length, const Peer& peer, const VoiceServerFaults& faults);
  void Finish(const char* stoppedBy);

  VoiceServerOptions options_;
  bool started_ = false;
  int family_ = 0;
  int socket_ = -1;
  int secondSocket_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  uint16_t secondPort_ = 0;
  // Server thread only, after Start. Decryption keeps no state; the nonce
  // counters belong to the reflected stream.
  PacketCrypter crypter_;
  bool sharedKey_ = false;
  uint64_t peerWarnings_ = 0;
  PacketCrypter wrongKeyCrypter_;
  // Relay mode, server thread only: crypters of the per-peer keys (the
  // keys themselves are wiped at Start), the peers, the weather.
  std::map<uint32_t, PacketCrypter> peerCrypters_;
  std::vector<RelayPeer> relayPeers_;
  LossJitterInjector injector_;
  DelayQueue delayed_{kRelayQueueCapacity};
  // Nonce ranges handed out fresh so far, and those returned by peers that
  // went (each at its counter where the peer stopped).
  size_t relayNonceRanges_ = 0;
  std::vector<NonceCounter> freeNonceRanges_;
  // Replay, server thread only: the tones, the next step and when it is due.
  ReplaySequence replay_;
  uint64_t replayStep_ = 0;
  int64_t replayNextUs_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
  VoiceServerFaults faults_;
  Stats stats_;
};

}  // namespace corvane::tools
