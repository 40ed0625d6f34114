#include "chat/cells/upload_progress_cell.h"

#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Value;

namespace {

// The progress items of `progress` with their place among them: null (and
// any other non-dictionary) elements get neither.
template <class Visit>
void ForEachItem(const Value& progress, const Visit& visit) {
  const foundation::Array* items = progress.array();
  if (!items) return;
  size_t place = 0;
  for (const Value& item : *items) {
    if (item.isDictionary()) visit(item, place++);
  }
}

}  // namespace

void CVNUploadProgressTableViewCell::setMessage(const Value& message, const Value& context) {
  UI_CHECK_MAIN_THREAD();
  if (message.identical(this->message())) return;
  CVNBaseMessageTableViewCell::setMessage(message, context);

  progressViews_.clear();
  std::vector<std::shared_ptr<ui::View>> accessories;
  ForEachItem(message["progress"], [&](const Value& item, size_t) {
    auto box = CVNUploadProgressView::initWithRawModel(item);
    box->flexLayout().setMargin(flex::Edge::kTop, kBoxMarginTop);
    progressViews_.push_back(box);
    accessories.push_back(box);
    innerView()->addSubview(box);
  });
  // The close boxes take taps.
  contentView().setUserInteractionEnabled(true);
  accessoryViews_ = std::move(accessories);
}

void CVNUploadProgressTableViewCell::setProgress(const Value& progress) {
  UI_CHECK_MAIN_THREAD();
  // Matching by id keeps each bar on its own file when the list reorders
  // or drops uploads; an item without one keeps its place.
  ForEachItem(progress, [&](const Value& item, size_t place) {
    if (const std::string* fileId = item["fileId"].string()) {
      for (const auto& box : progressViews_) {
        if (box->model()->fileId() == *fileId) {
          box->setDataModel(item);
          return;
        }
      }
      return;
    }
    if (place < progressViews_.size()) progressViews_[place]->setDataModel(item);
  });
}

}  // namespace cvn
