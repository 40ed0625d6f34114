#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/view.h"

namespace cvn {

// The line above a message shown in jump mode: its channel's name, then
// its server's in small bold type, on one bottom line. No taps of its own
// (the whole cell is the target). Main thread.
class CVNMessageJumpInfoView : public ui::View {
 public:
  std::string className() const override { return "CVNMessageJumpInfoView"; }

  static std::shared_ptr<CVNMessageJumpInfoView> initWithChannelName(const std::optional<std::string>& channelName,
                                                                     const std::optional<std::string>& guildName,
                                                                     bool dark);
  // Adds a label for each name present (channel first).
  void configureWithChannelName(const std::optional<std::string>& channelName,
                                const std::optional<std::string>& guildName, bool dark);
};

}  // namespace cvn
