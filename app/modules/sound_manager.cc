/*
 * Manages audio players for the bundle's MP3 sounds under numeric keys the script chooses. prepare
 * checks the name, creates a player and stores it in playerPool_. play stores the key's callback
 * in callbackPool_ and starts the player. The player's end notice is moved onto the module's
 * serial queue, where playerDidFinish matches it back to its key and calls that callback. release,
 * invalidate and a repeated prepare on the same key detach and stop the old player. The session
 * methods only switch the shared audio session's category and whether it is active.
 */
#include "app/modules/sound_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/media/audio_session.h"

namespace cvn {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;
using media::AudioSession;
using media::AudioSessionCategory;

CORVANE_REGISTER_MODULE(CVNSoundManager, "SoundManager");

namespace {

constexpr char kSoundFolder[] = "sounds/";

// A name is one plain file name: no folders, no way out of the bundle.
bool IsPlainSoundName(const std::string& name) {
  // Rejects empty names, any slash or backslash, an embedded NUL, "." and any "..", even inside a
  // name such as "a..b".
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name.find("..") == std::string::npos;
}

Value ErrorObject(const media::AudioPlayerError& error) {
  std::string domain = error.domain;
  // Example: domain "CVNSoundManager" with code 1 becomes the code "ECVNSOUNDMANAGER1".
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return foundation::MakeDictionary(
      {{"code", "E" + domain + std::to_string(error.code)}, {"message", error.description}});
}

}  // namespace

CVNSoundManager::CVNSoundManager() : queue_(foundation::Queue::Serial("SoundManager")) {
  using bridge::Arg;
  using bridge::Arguments;
  exportMethod("enable", {Arg::kBoolean}, [this](const Arguments& a) { enable(a.boolean(0)); });
  exportMethod("setCategory", {Arg::kNumber, Arg::kString},
               [this](const Arguments& a) { setCategory(a.string(1).value_or("")); });
  exportMethod("enableInSilenceMode", {Arg::kBoolean},
               [this](const Arguments& a) { enableInSilenceMode(a.boolean(0)); });
  exportMethod("prepare", {Arg::kString, Arg::kNumber, Arg::kCallback}, [this](const Arguments& a) {
    prepare(a.string(0).value_or(""), a.number(1), a.callback(2));
  });
  exportMethod("play", {Arg::kNumber, Arg::kCallback},
               [this](const Arguments& a) { play(a.number(0), a.callback(1)); });
  exportMethod("pause", {Arg::kNumber}, [this](const Arguments& a) { pause(a.number(0)); });
  exportMethod("stop", {Arg::kNumber}, [this](const Arguments& a) { stop(a.number(0)); });
  exportMethod("release", {Arg::kNumber}, [this](const Arguments& a) { release(a.number(0)); });
  exportMethod("setVolume", {Arg::kNumber, Arg::kNumber},
               [this](const Arguments& a) { setVolume(a.number(0), a.number(1)); });
  exportMethod("setPan", {Arg::kNumber, Arg::kNumber},
               [this](const Arguments& a) { setPan(a.number(0), a.number(1)); });
  exportMethod("setNumberOfLoops", {Arg::kNumber, Arg::kNumber},
               [this](const Arguments& a) { setNumberOfLoops(a.number(0), a.number(1)); });
  exportMethod("setCurrentTime", {Arg::kNumber, Arg::kNumber},
               [this](const Arguments& a) { setCurrentTime(a.number(0), a.number(1)); });
  exportMethod("getCurrentTime", {Arg::kNumber, Arg::kCallback},
               [this](const Arguments& a) { getCurrentTime(a.number(0), a.callback(1)); });
}

CVNSoundManager::~CVNSoundManager() {
  // Only the handlers are detached here; stopping the players and clearing the tables is done in
  // invalidate.
  for (auto& [key, player] : playerPool_) player->setFinishHandler(nullptr);
}

void CVNSoundManager::invalidate() {
  for (auto& [key, player] : playerPool_) {
    player->setFinishHandler(nullptr);
    player->stop();
  }
  playerPool_.clear();
  callbackPool_.clear();
}

void CVNSoundManager::enable(bool enabled) {
  // Enabling first switches to the ambient category; passing false deactivates the session.
  AudioSession::Shared().SetCategory(AudioSessionCategory::kAmbient);
  AudioSession::Shared().SetActive(enabled);
}

void CVNSoundManager::setCategory(const std::string& category) {
  static const std::map<std::string, AudioSessionCategory> kCategories = {
      {"Ambient", AudioSessionCategory::kAmbient},
      {"SoloAmbient", AudioSessionCategory::kSoloAmbient},
      {"Playback", AudioSessionCategory::kPlayback},
      {"Record", AudioSessionCategory::kRecord},
      {"PlayAndRecord", AudioSessionCategory::kPlayAndRecord},
      {"AudioProcessing", AudioSessionCategory::kAudioProcessing},
      {"MultiRoute", AudioSessionCategory::kMultiRoute},
  };
  auto found = kCategories.find(category);
  // An unknown name leaves the session's category unchanged.
  if (found != kCategories.end()) AudioSession::Shared().SetCategory(found->second);
}

void CVNSoundManager::enableInSilenceMode(bool enabled) {
  AudioSession::Shared().SetCategory(AudioSessionCategory::kPlayback);
  AudioSession::Shared().SetActive(enabled);
}

void CVNSoundManager::prepare(const std::string& fileName, double key,
                              const bridge::Callback& callback) {
  std::optional<std::filesystem::path> path;
  if (!IsPlainSoundName(fileName)) {
    Log(LogLevel::kWarning, "SoundManager: refusing a sound name that is not a plain file name");
  } else {
    // Looks up "sounds/NAME" of type mp3 in the main bundle. A refused name skips the lookup and
    // is reported as not found below.
    path = foundation::Bundle::Main().pathForResource(kSoundFolder + fileName, "mp3");
  }
  if (!path) {
    if (callback) {
      callback({ErrorObject(
          {kSoundManagerErrorDomain, kSoundNotFoundCode, "sound not found: " + fileName})});
    }
    return;
  }
  // Keys live in an ordered map, and NaN compares false with everything, so a NaN key would break
  // the map's lookups.
  if (std::isnan(key)) {
    Log(LogLevel::kWarning, "SoundManager: prepare with a key that is not a number");
    return;
  }
  media::AudioPlayerError error;
  std::shared_ptr<media::AudioPlayer> player =
      media::SharedAudioPlayerFactory()->makePlayer(*path, &error);
  if (!player) {
    if (callback) callback({ErrorObject(error)});
    return;
  }
  std::weak_ptr<Module> weak = weak_from_this();
  std::weak_ptr<media::AudioPlayer> weakPlayer = player;
  std::weak_ptr<foundation::Queue> queue = queue_;
  // The end arrives on the player's thread; the tables are the queue's.
  player->setFinishHandler([weak, weakPlayer, queue](bool successfully) {
    if (auto q = queue.lock()) {
      q->async([weak, weakPlayer, successfully] {
        auto self = weak.lock();
        auto finished = weakPlayer.lock();
        if (self && finished)
          static_cast<CVNSoundManager*>(self.get())->playerDidFinish(finished.get(), successfully);
      });
    }
  });
  player->prepareToPlay();
  // An earlier player under the same key is silenced and stopped before the new one takes its key.
  if (auto old = playerPool_.find(key); old != playerPool_.end()) {
    old->second->setFinishHandler(nullptr);
    old->second->stop();
  }
  playerPool_[key] = player;
  if (callback) {
    // Success is reported as [null, {duration, numberOfChannels}], with the error slot null.
    callback({Value(), foundation::MakeDictionary(
                           {{"duration", player->duration()},
                            {"numberOfChannels", static_cast<uint64_t>(player->numberOfChannels())}})});
  }
}

std::shared_ptr<media::AudioPlayer> CVNSoundManager::player(double key) const {
  auto found = playerPool_.find(key);
  return found == playerPool_.end() ? nullptr : found->second;
}

void CVNSoundManager::play(double key, const bridge::Callback& callback) {
  std::shared_ptr<media::AudioPlayer> p = player(key);
  if (!p) return;
  // Stored before playing, this replaces any earlier callback for the key. For an unknown key the
  // callback is never stored or called.
  callbackPool_[key] = callback;
  p->play();
}

void CVNSoundManager::pause(double key) {
  if (auto p = player(key)) p->pause();
}

void CVNSoundManager::stop(double key) {
  if (auto p = player(key)) {
    p->stop();
    // Rewinding to 0 makes the next play start from the beginning, which pause does not do.
    p->setCurrentTime(0.0);
  }
}

void CVNSoundManager::release(double key) {
  auto found = playerPool_.find(key);
  if (found == playerPool_.end()) return;
  // The handler is detached before stopping, so stopping cannot produce a late report for the key;
  // then both tables drop the key.
  found->second->setFinishHandler(nullptr);
  found->second->stop();
  callbackPool_.erase(key);
  playerPool_.erase(found);
}

void CVNSoundManager::setVolume(double key, double value) {
  // Non-finite values are ignored, and the clamp keeps the double within float range before the
  // narrowing cast.
  if (!std::isfinite(value)) return;
  if (auto p = player(key)) p->setVolume(static_cast<float>(std::clamp(value, -1e6, 1e6)));
}

void CVNSoundManager::setPan(double key, double value) {
  if (!std::isfinite(value)) return;
  if (auto p = player(key)) p->setPan(static_cast<float>(std::clamp(value, -1e6, 1e6)));
}

void CVNSoundManager::setNumberOfLoops(double key, double value) {
  if (std::isnan(value)) return;
  // Any negative count loops forever; huge counts are as good as forever.
  constexpr double kMaxLoops = std::numeric_limits<int32_t>::max();
  // Example: -3 gives -1, 2.7 truncates to 2, and 1e12 or infinity is capped at 2147483647.
  int64_t loops = value < 0 ? -1 : static_cast<int64_t>(std::min(value, kMaxLoops));
  if (auto p = player(key)) p->setNumberOfLoops(loops);
}

void CVNSoundManager::setCurrentTime(double key, double value) {
  if (!std::isfinite(value)) return;
  if (auto p = player(key)) p->setCurrentTime(value);
}

void CVNSoundManager::getCurrentTime(double key, const bridge::Callback& callback) {
  if (!callback) return;
  if (auto p = player(key)) {
    callback({p->currentTime(), p->isPlaying()});
  } else {
    // An unknown key answers [-1, 0].
    callback({Value(-1), Value(0)});
  }
}

void CVNSoundManager::playerDidFinish(const media::AudioPlayer* finished, bool successfully) {
  // A linear search by pointer finds the key. A player already released or replaced is not in the
  // pool, so its end is dropped.
  auto entry = std::find_if(playerPool_.begin(), playerPool_.end(),
                            [finished](const auto& e) { return e.second.get() == finished; });
  if (entry == playerPool_.end()) return;
  auto callback = callbackPool_.find(entry->first);
  if (callback == callbackPool_.end() || !callback->second) return;
  // The callback stays stored until the next play or release of the same key.
  callback->second({Value(successfully)});
}

}  // namespace cvn
