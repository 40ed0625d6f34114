#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chat/cells/message_cell.h"
#include "chat/cells/upload_progress_view.h"
#include "platform/foundation/value.h"

namespace cvn {

// An upload row: a message cell (faded text) whose accessories are one
// progress box per non-null element of the message's "progress". Main
// thread.
class CVNUploadProgressTableViewCell : public CVNBaseMessageTableViewCell {
 public:
  std::string className() const override { return "CVNUploadProgressTableViewCell"; }

  static constexpr double kBoxMarginTop = 5;

  // Nothing for the very message shown; an equal copy builds new boxes.
  void setMessage(const foundation::Value& message, const foundation::Value& context) override;
  // The list's fast path: each non-null item goes to the box with the same
  // "fileId" (none matching: ignored); an item without "fileId" goes to the
  // box at its place among the non-null items. No box is made or removed.
  void setProgress(const foundation::Value& progress);

  const std::vector<std::shared_ptr<CVNUploadProgressView>>& progressViews() const { return progressViews_; }

 private:
  std::vector<std::shared_ptr<CVNUploadProgressView>> progressViews_;
};

}  // namespace cvn
