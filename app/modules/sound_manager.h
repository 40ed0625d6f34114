#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/bridge/module.h"
#include "platform/media/audio_player.h"

namespace cvn {

// Error domain and code of "prepare" for a name the bundle has no sound of.
inline constexpr char kSoundManagerErrorDomain[] = "CVNSoundManager";
inline constexpr int64_t kSoundNotFoundCode = 1;

// "SoundManager": plays the bundle's MP3 sounds ("sounds/NAME.mp3") under
// keys the script chooses and reports the end of playback. Every method and
// every end notice runs on the module's own serial queue, which alone
// touches the two tables. Players come from the shared player factory.
class CVNSoundManager : public bridge::Module {
 public:
  CVNSoundManager();
  ~CVNSoundManager() override;

  std::shared_ptr<foundation::Queue> methodQueue() override { return queue_; }
  void invalidate() override;

  void enable(bool enabled);
  void setCategory(const std::string& category);
  void enableInSilenceMode(bool enabled);
  void prepare(const std::string& fileName, double key, const bridge::Callback& callback);
  void play(double key, const bridge::Callback& callback);
  void pause(double key);
  void stop(double key);
  void release(double key);
  void setVolume(double key, double value);
  void setPan(double key, double value);
  void setNumberOfLoops(double key, double value);
  void setCurrentTime(double key, double value);
  void getCurrentTime(double key, const bridge::Callback& callback);

 private:
  std::shared_ptr<media::AudioPlayer> player(double key) const;
  // Module queue: the end of playback of `player`.
  void playerDidFinish(const media::AudioPlayer* player, bool successfully);

  const std::shared_ptr<foundation::Queue> queue_;
  // Module queue only. Keys are the script's numbers compared by value.
  std::map<double, std::shared_ptr<media::AudioPlayer>> playerPool_;
  std::map<double, bridge::Callback> callbackPool_;
};

}  // namespace cvn
