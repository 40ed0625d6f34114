#include "tests/e2e/audio_stream_check.h"

#include <algorithm>
#include <cstdlib>

#include "native/transport/packets.h"
#include "tests/e2e/opus_payload_check.h"

namespace corvane::e2e {
namespace {

// 20 ms at 48 kHz.
constexpr int kFrameSamples = 960;
constexpr int64_t kFrameUs = 20'000;
// What the local user's transport sends around a change of speaking.
constexpr int kSilenceFrames = 10;
constexpr int kSpeakerPackets = 10;
constexpr size_t kMaxFailures = 20;

bool IsSilenceFrame(const std::vector<uint8_t>& payload) {
  return payload.size() == sizeof(kSilenceFrame) &&
         std::equal(payload.begin(), payload.end(), kSilenceFrame);
}

}  // namespace

size_t AudioStreamCheck::CompleteSpurts() const {
  size_t complete = 0;
  for (const TalkSpurt& spurt : spurts)
    complete += spurt.complete;
  return complete;
}

Json::Value AudioStreamCheck::ToJson() const {
  Json::Value json(Json::objectValue);
  json["packets"] = Json::UInt64(packets);
  Json::Value list(Json::arrayValue);
  for (const TalkSpurt& spurt : spurts) {
    Json::Value s(Json::objectValue);
    s["leadingQuiet"] = spurt.leadingQuiet;
    s["tone"] = spurt.tone;
    s["trailingQuiet"] = spurt.trailingQuiet;
    s["trailingEncoderSilence"] = spurt.trailingEncoderSilence;
    s["silenceFrames"] = spurt.silenceFrames;
    s["complete"] = spurt.complete;
    list.append(s);
  }
  json["spurts"] = list;
  Json::Value failed(Json::arrayValue), timing(Json::arrayValue);
  for (const std::string& failure : failures)
    failed.append(failure);
  for (const TimedFailure& failure : timingFailures)
    timing.append(failure.text);
  json["failures"] = failed;
  json["timingFailures"] = timing;
  return json;
}

AudioStreamCheck CheckSentAudio(const std::vector<tools::CapturedRtpPacket>& packets,
                                const AudioExpectations& expected, const std::vector<Stall>& stalls,
                                uint64_t kernelDrops) {
  AudioStreamCheck check;
  check.packets = packets.size();
  auto fail = [&](const std::string& text) {
    if (check.failures.size() < kMaxFailures)
      check.failures.push_back(text);
  };
  auto failTimed = [&](const std::string& text, const Stall& stall) {
    if (check.timingFailures.size() < kMaxFailures)
      check.timingFailures.push_back({text, stall});
  };
  // A count `missUs` off its allowance: timing when the stalls took at
  // least as much of its window.
  auto failCount = [&](const std::string& text, int64_t missUs, int64_t fromUs, int64_t untilUs) {
    const StallTime time = StallsIn(stalls, fromUs, untilUs);
    if (time.us == 0 || missUs > time.us)
      return fail(text);
    failTimed(text + " (a " + time.longest.what + " of " + std::to_string(time.longest.us / 1000) +
                  " ms in its window)",
              time.longest);
  };
  // The rules of a pause, from the last tone to the next spurt: a fault
  // when the pause was whole, timing when the machine stalled in it for
  // longer than the room the pause leaves beside the spurts' quiet frames
  // and its silence frames (a stall's effects reach as far as its own
  // length either side).
  const int64_t pauseRoomUs = int64_t{expected.pauseFrames - expected.leadingQuiet - expected.trailingQuiet -
                                      kSilenceFrames - expected.tolerance} *
                              kFrameUs;
  auto failInPause = [&](const std::string& text, int64_t fromUs, int64_t untilUs) {
    for (const Stall& stall : stalls) {
      if (stall.us >= pauseRoomUs && stall.fromUs - stall.us <= untilUs && stall.untilUs + stall.us >= fromUs)
        return failTimed(text + " (a " + stall.what + " of " + std::to_string(stall.us / 1000) +
                             " ms shortened the pause)",
                         stall);
    }
    fail(text);
  };
  auto at = [&](size_t i) {
    return "packet " + std::to_string(i) + " (sequence " + std::to_string(packets[i].sequence) + ")";
  };
  // The stream's start without the first burst's tone: timing when A began
  // speaking (its first packet other than a silence frame) after that tone
  // had ended, by no more than the stalls since the microphone started.
  auto failAtStart = [&](const std::string& text) {
    const auto voice = std::find_if(packets.begin(), packets.end(),
                                    [](const tools::CapturedRtpPacket& p) { return !IsSilenceFrame(p.payload); });
    if (expected.microphoneStartUs == 0 || voice == packets.end())
      return fail(text);
    const int64_t lateUs = voice->arrivalUs - (expected.microphoneStartUs + int64_t{expected.burstFrames} * kFrameUs);
    if (lateUs <= 0)
      return fail(text);
    failCount(text + " (A began speaking " + std::to_string(lateUs / 1000) + " ms after the first burst's tone)",
              lateUs, expected.microphoneStartUs, voice->arrivalUs);
  };

  OpusPayloadChecker decoder(expected.toneHz);
  if (!decoder.Valid()) {
    fail("libopus decoder could not be made");
    return check;
  }
  std::vector<PacketKind> kinds;
  std::vector<bool> silence;  // F8 FF FE
  std::vector<double> ratios;
  std::vector<double> levels;  // decoded RMS
  for (size_t i = 0; i < packets.size(); ++i) {
    const tools::CapturedRtpPacket& p = packets[i];
    if (p.payloadType != expected.payloadType)
      fail(at(i) + ": payload type " + std::to_string(p.payloadType));
    if (i > 0 && static_cast<uint16_t>(packets[i - 1].sequence + 1) != p.sequence) {
      // Packets that never reached the capture are the machine's when its
      // kernel dropped at least as many datagrams.
      const uint16_t missing = static_cast<uint16_t>(p.sequence - packets[i - 1].sequence - 1);
      if (missing < 0x8000)
        check.missingInSequence += missing;
      const std::string text = at(i) + ": follows " + std::to_string(packets[i - 1].sequence);
      if (missing < 0x8000 && check.missingInSequence <= kernelDrops)
        failTimed(text + " (the kernel dropped " + std::to_string(kernelDrops) + " datagrams)",
                  {packets[i - 1].arrivalUs, p.arrivalUs, p.arrivalUs - packets[i - 1].arrivalUs,
                   "gap of datagrams the kernel dropped"});
      else
        fail(text);
    }
    if (p.audioLevel < 0)
      fail(at(i) + ": no audio-level element");
    const DecodedPayload decoded = decoder.Decode(p.payload);
    if (decoded.samples != kFrameSamples)
      fail(at(i) + ": decodes to " + std::to_string(decoded.samples) + " samples");
    silence.push_back(IsSilenceFrame(p.payload));
    kinds.push_back(decoded.rms > expected.floorRms ? PacketKind::kTone : PacketKind::kQuiet);
    ratios.push_back(decoded.toneRatio);
    levels.push_back(decoded.rms);
  }

  // The transport marks the first ten packets after every change of
  // speaking with the speaker element, so marked runs delimit the spurts:
  // [start-up silence frames] start, spurt, [end, start, spurt]..., end. The
  // encoder's own frames of digital silence are the same three bytes, but
  // unmarked.
  const size_t n = packets.size();
  std::vector<std::pair<size_t, size_t>> marked;  // [begin, end)
  for (size_t i = 0; i < n;) {
    if (packets[i].speaker < 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && packets[j].speaker >= 0)
      ++j;
    marked.emplace_back(i, j);
    i = j;
  }
  auto checkEnd = [&](TalkSpurt& spurt, size_t begin, size_t end, const std::string& name, int64_t pauseFromUs,
                      int64_t pauseUntilUs) {
    spurt.silenceFrames = static_cast<int>(end - begin);
    spurt.complete = spurt.silenceFrames == kSilenceFrames;
    for (size_t m = begin; m < end; ++m) {
      if (!silence[m])
        failInPause(name + ", " + at(m) + ": a real frame among the silence frames", pauseFromUs, pauseUntilUs);
    }
    if (end > begin) {
      spurt.firstSilenceUs = packets[begin].arrivalUs;
      spurt.lastSilenceUs = packets[end - 1].arrivalUs;
      if (spurt.firstSilenceAfterToneUs == 0)
        spurt.firstSilenceAfterToneUs = spurt.firstSilenceUs;
    }
  };

  for (size_t r = 0; r < marked.size(); ++r) {
    auto [begin, end] = marked[r];
    const std::string name = "spurt " + std::to_string(check.spurts.size());
    if (r == 0) {
      // Silence frames from the start, at most ten, before the first change.
      if (end - begin > static_cast<size_t>(2 * kSpeakerPackets))
        failAtStart(std::to_string(end - begin) + " marked packets at the start");
      if (begin != 0)
        fail("the first packet carries no speaker element");
    } else if (!check.spurts.empty()) {
      // The previous spurt's silence frames, then (unless the stream ends)
      // the next spurt's first packets.
      TalkSpurt& previous = check.spurts.back();
      const int64_t pauseFromUs = previous.tone > 0 ? previous.lastToneUs : previous.firstArrivalUs;
      const int64_t pauseUntilUs = packets[end - 1].arrivalUs;
      const size_t endOfSilence = std::min(end, begin + kSilenceFrames);
      checkEnd(previous, begin, endOfSilence, "spurt " + std::to_string(check.spurts.size() - 1), pauseFromUs,
               pauseUntilUs);
      if (end == n) {
        if (end > endOfSilence)
          check.unfinishedFromUs = packets[endOfSilence].arrivalUs;
        break;
      }
      if (end - begin != static_cast<size_t>(kSilenceFrames + kSpeakerPackets))
        failInPause(name + ": " + std::to_string(end - begin) + " marked packets between spurts, expected 20",
                    pauseFromUs, pauseUntilUs);
      const int64_t gapUs = end > endOfSilence
                                ? packets[endOfSilence].arrivalUs - packets[endOfSilence - 1].arrivalUs
                                : INT64_MAX;
      if (gapUs < expected.minGapMs * 1000)
        failCount(name + ": came " + std::to_string(gapUs / 1000) + " ms after the silence frames",
                  expected.minGapMs * 1000 - gapUs, pauseFromUs, pauseUntilUs);
    }
    if (end == n)
      break;
    // The spurt: the last ten marked packets, then every unmarked one.
    const size_t first = end - std::min<size_t>(end - begin, kSpeakerPackets);
    const size_t last = r + 1 < marked.size() ? marked[r + 1].first : n;
    TalkSpurt spurt;
    spurt.firstIndex = first;
    spurt.firstArrivalUs = packets[first].arrivalUs;
    for (size_t m = first; m < end; ++m) {
      if (packets[m].speaker != 0)
        fail(name + ", " + at(m) + ": speaker element " + std::to_string(packets[m].speaker));
    }
    size_t k = first;
    for (; k < last && kinds[k] == PacketKind::kQuiet; ++k)
      ++spurt.leadingQuiet;
    const size_t firstTone = k;
    for (; k < last && kinds[k] == PacketKind::kTone; ++k) {
      if (spurt.tone++ == 0)
        spurt.firstToneUs = packets[k].arrivalUs;
      // A gap of more than two frames carried nothing but its last frame.
      const int64_t sinceUs = packets[k].arrivalUs - spurt.lastToneUs;
      if (spurt.tone > 1)
        spurt.toneCarriedUs += sinceUs > 2 * kFrameUs ? kFrameUs : sinceUs;
      spurt.lastToneUs = packets[k].arrivalUs;
    }
    const size_t lastTone = k;  // one past
    for (; k < last && kinds[k] == PacketKind::kQuiet; ++k) {
      ++spurt.trailingQuiet;
      spurt.trailingEncoderSilence += silence[k];
      if (silence[k] && spurt.firstSilenceAfterToneUs == 0)
        spurt.firstSilenceAfterToneUs = packets[k].arrivalUs;
    }
    // Tone again after quiet frames. After a whole burst, or after as many
    // quiet frames as end speaking (a burst a stall shortened), that is two
    // bursts in one spurt, where the pause between them left no time to
    // stop speaking; a shorter gap inside a burst is a fault.
    if (k < last) {
      const std::string text = name + ": the tone breaks off at " + at(k);
      const int pauseLike = std::max(expected.trailingQuiet, kSilenceFrames);
      if (spurt.tone >= expected.burstFrames - expected.tolerance || spurt.trailingQuiet >= pauseLike)
        failInPause(text, packets[lastTone - 1].arrivalUs, packets[k].arrivalUs);
      else
        fail(text);
    }
    if (spurt.tone == 0) {
      if (check.spurts.empty())
        failAtStart(name + ": no tone");
      else
        fail(name + ": no tone");
    }
    for (size_t m = first; m < last; ++m) {
      if (!silence[m]) {
        spurt.firstVoiceUs = packets[m].arrivalUs;
        break;
      }
    }
    // The first and last tone frames hold the switch, which is broadband.
    // At the stream's start the audio path ramps in and the switch can
    // spread over a few frames, depending on where the frames fall: the
    // checks start one frame after the level first reaches the tone's.
    size_t checkFrom = firstTone + 1;
    if (lastTone > firstTone) {
      std::vector<double> toneLevels(levels.begin() + firstTone, levels.begin() + lastTone);
      std::nth_element(toneLevels.begin(), toneLevels.begin() + toneLevels.size() / 2, toneLevels.end());
      const double level = toneLevels[toneLevels.size() / 2];
      size_t settled = firstTone;
      while (settled < lastTone && levels[settled] < 0.9 * level)
        ++settled;
      checkFrom = std::max(checkFrom, settled + 1);
    }
    for (size_t m = checkFrom; m + 1 < lastTone; ++m) {
      if (ratios[m] < expected.minToneRatio)
        fail(at(m) + ": " + std::to_string(expected.toneHz) + " Hz only " + std::to_string(ratios[m]) +
             " times its neighbours");
    }
    check.spurts.push_back(spurt);
  }
  for (size_t s = 1; s < check.spurts.size(); ++s) {
    const TalkSpurt& spurt = check.spurts[s];
    if (!spurt.complete)
      continue;
    const std::string name = "spurt " + std::to_string(s);
    // Off by no more frames than the stalls took of the spurt, from when
    // its first packets were captured to its last silence frame: the
    // hold-back sends them its leading quiet frames late, and a start of
    // speaking found late by the frames missed later still.
    auto near = [&](const char* what, int got, int want) {
      const int off = std::abs(got - want) - expected.tolerance;
      const int64_t capturedUs =
          spurt.firstArrivalUs - int64_t{expected.leadingQuiet + expected.tolerance + off} * kFrameUs;
      if (off > 0)
        failCount(name + ": " + what + " " + std::to_string(got) + ", expected " + std::to_string(want),
                  off * kFrameUs, capturedUs, spurt.lastSilenceUs);
    };
    near("leading quiet frames", spurt.leadingQuiet, expected.leadingQuiet);
    near("trailing quiet frames", spurt.trailingQuiet, expected.trailingQuiet);
    near("tone frames", spurt.tone, expected.burstFrames);
  }
  return check;
}

double LoudShare(const std::vector<double>& rendered, const BlockClock& speaker, double floorRms, int64_t fromUs,
                 int64_t toUs) {
  const int64_t first = std::max<int64_t>(0, speaker.BlockAt(fromUs));
  const int64_t last = std::min<int64_t>(static_cast<int64_t>(rendered.size()), speaker.BlockAt(toUs));
  if (last <= first)
    return -1.0;
  int64_t loud = 0;
  for (int64_t k = first; k < last; ++k)
    loud += rendered[static_cast<size_t>(k)] > floorRms;
  return static_cast<double>(loud) / static_cast<double>(last - first);
}

SpeakingReports SpeakingAround(const TalkSpurt& spurt, const std::vector<SpeakingReport>& reports,
                               const SpeakingWindows& windows) {
  const int64_t laterUs = windows.slackUs + windows.jitterUs + windows.extraUs;
  const int64_t afterUntilUs = std::min(windows.untilUs, spurt.lastSilenceUs + laterUs);
  SpeakingReports r;
  bool heldRead = false;
  for (const SpeakingReport& report : reports) {
    r.starts += report.speaking && report.atUs >= spurt.firstVoiceUs - 5'000 &&
                report.atUs <= spurt.firstVoiceUs + laterUs;
    r.stops += !report.speaking && report.atUs >= spurt.firstSilenceAfterToneUs - 5'000 &&
               report.atUs <= spurt.firstSilenceUs + laterUs;
    if (report.atUs <= afterUntilUs) {
      r.stillSpeaks = report.speaking;
    } else if (!heldRead && report.atUs > windows.untilUs && report.atUs <= windows.heldUntilUs) {
      heldRead = true;
      r.stillSpeaks = r.stillSpeaks && report.speaking;
    }
  }
  return r;
}

void CheckSpeakingAtSpurt(const std::string& prefix, const TalkSpurt& spurt,
                          const std::vector<SpeakingReport>& reports, const SpeakingWindows& windows, int64_t holdUs,
                          const std::vector<Stall>& stalls, FailureLog& log) {
  const SpeakingReports speaking = SpeakingAround(spurt, reports, windows);
  if (speaking.Right())
    return;
  const int64_t readUntilUs = spurt.lastSilenceUs + windows.slackUs + windows.jitterUs;
  const StallTime time = StallsIn(stalls, spurt.firstVoiceUs - 5'000, EndPastStalls(stalls, readUntilUs));
  SpeakingWindows later = windows;
  later.extraUs = time.us;
  // A stall across the next spurt's arrival holds this spurt's stop past it.
  const int64_t heldUntilUs = windows.untilUs == INT64_MAX ? 0 : EndPastStalls(stalls, windows.untilUs);
  if (heldUntilUs > windows.untilUs)
    later.heldUntilUs = heldUntilUs;
  // The starts counted as late as the stalls allow: the plain reading may
  // miss a start they delayed.
  const SpeakingReports widened = SpeakingAround(spurt, reports, later);
  const bool explained = widened.Right() || (widened.starts > 1 && time.us >= holdUs);
  log.Timed(prefix + "A started speaking " + std::to_string(speaking.starts) + " times at the spurt, stopped " +
                std::to_string(speaking.stops) + " times after the tone" +
                (speaking.stillSpeaks ? " and still speaks" : ""),
            explained, time);
}

void CheckSpeakingInsideSpurts(const std::string& prefix, const std::vector<SpeakingReport>& reports,
                               const std::vector<std::pair<int64_t, int64_t>>& windows,
                               const std::vector<Stall>& stalls, FailureLog& log) {
  for (const SpeakingReport& report : reports) {
    if (!report.speaking)
      continue;
    const bool inside = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
      return report.atUs >= w.first && report.atUs <= w.second;
    });
    if (inside)
      continue;
    const std::pair<int64_t, int64_t>* before = nullptr;
    for (const auto& w : windows) {
      if (w.second < report.atUs && (before == nullptr || w.second > before->second))
        before = &w;
    }
    if (windows.empty()) {
      log.Fault(prefix + "A speaks, yet A sent no talk spurt");
    } else if (before == nullptr) {
      const int64_t firstUs = windows.front().first;
      log.TimedMiss(prefix + "A speaks before any talk spurt", firstUs - report.atUs,
                    StallsIn(stalls, report.atUs, firstUs));
    } else {
      log.TimedMiss(prefix + "A speaks outside every talk spurt", report.atUs - before->second,
                    StallsIn(stalls, before->first, report.atUs));
    }
    return;
  }
}

void CheckDeafenedDrops(const std::string& prefix, uint64_t drops, uint64_t burstPackets, int64_t fromUs,
                        int64_t untilUs, const std::vector<TalkSpurt>& spurts, int64_t endUs,
                        const std::vector<Stall>& stalls, FailureLog& log) {
  if (drops >= burstPackets)
    return;
  int64_t nextSpurtUs = endUs;
  for (const TalkSpurt& s : spurts) {
    if (s.firstArrivalUs > untilUs) {
      nextSpurtUs = s.firstArrivalUs;
      break;
    }
  }
  log.TimedMiss(prefix + "B dropped " + std::to_string(drops) + " of A's packets while deafened",
                static_cast<int64_t>(burstPackets - drops) * 20'000, StallsIn(stalls, fromUs, nextSpurtUs));
}

void CheckSpeakingWhileDeafened(const std::string& text, const TalkSpurt& spurt,
                                const std::vector<SpeakingReport>& reports, const SpeakingWindows& windows,
                                int64_t tookEffectUs, const std::vector<Stall>& stalls, FailureLog& log) {
  const int64_t untilUs = spurt.lastSilenceUs + windows.slackUs + windows.jitterUs;
  for (const SpeakingReport& report : reports) {
    if (report.speaking && report.atUs >= spurt.firstVoiceUs - 5'000 && report.atUs <= untilUs) {
      log.TimedMiss(text, std::max<int64_t>(0, report.atUs - tookEffectUs),
                    StallsIn(stalls, tookEffectUs, windows.untilUs));
      return;
    }
  }
}

PlayedTone PlayedToneOf(const TalkSpurt& spurt, int64_t untilUs, const std::vector<double>& rendered,
                        const BlockClock& speaker, const TonePlayoutWindow& window) {
  PlayedTone played;
  // What A's stream carried: a gap a stall at A left in it is not B's to
  // play.
  const int64_t toneUs = spurt.toneCarriedUs;
  const int64_t toUs = std::min(untilUs, spurt.lastToneUs + window.jitterUs + window.drainUs);
  played.fromUs = spurt.firstToneUs;
  played.untilUs = toUs;
  const double share = LoudShare(rendered, speaker, window.floorRms, spurt.firstToneUs, toUs);
  if (share < 0 || toneUs <= 0)
    return played;
  played.share = std::min(1.0, share * static_cast<double>(toUs - spurt.firstToneUs) / static_cast<double>(toneUs));
  played.windowUs = toneUs;
  // Where the silence lies: from B's first loud block on for the tone's
  // length.
  const int64_t first = std::max<int64_t>(0, speaker.BlockAt(spurt.firstToneUs));
  const int64_t last = std::min<int64_t>(static_cast<int64_t>(rendered.size()), speaker.BlockAt(toUs));
  int64_t k = first;
  while (k < last && rendered[static_cast<size_t>(k)] <= window.floorRms)
    ++k;
  const bool loud = k < last;
  const int64_t startUs = loud ? speaker.BlockUs(static_cast<uint64_t>(k)) : spurt.firstToneUs;
  const int64_t endUs = startUs + toneUs;
  auto add = [&](int64_t fromUs, int64_t untilUs) {
    if (!played.missUs.empty() && played.missUs.back().second >= fromUs)
      played.missUs.back().second = std::max(played.missUs.back().second, untilUs);
    else
      played.missUs.emplace_back(fromUs, untilUs);
  };
  if (!loud)
    add(startUs, std::min(endUs, toUs));
  for (; loud && k < last; ++k) {
    const int64_t blockUs = speaker.BlockUs(static_cast<uint64_t>(k));
    if (blockUs >= endUs)
      break;
    if (rendered[static_cast<size_t>(k)] <= window.floorRms)
      add(blockUs, std::min(endUs, blockUs + BlockClock::kBlockUs));
  }
  if (endUs > toUs)
    add(toUs, endUs);
  return played;
}

void CheckTonePlayout(const std::string& text, const PlayedTone& played, int64_t lostUs,
                      const std::vector<Stall>& silencing, FailureLog& log) {
  const double share = std::max(0.0, played.share);
  const int64_t silentUs = static_cast<int64_t>((1.0 - share) * static_cast<double>(played.windowUs));
  if (played.share >= 0 && silentUs <= played.windowUs / 5 + lostUs)
    return;
  std::string told = text + " " + std::to_string(played.share) + " of the burst";
  if (lostUs > 0)
    told += " (" + std::to_string(lostUs / 1000) + " ms of it lost on the way)";
  log.TimedMiss(told, std::max<int64_t>(0, silentUs - lostUs), StallsOver(silencing, played.missUs));
}

}  // namespace corvane::e2e
