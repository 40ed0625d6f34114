#include "chat/composer/chat_input.h"

#include <algorithm>

#include "app/theme/fonts.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/image/codec.h"
#include "platform/text/utf16.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/menu_controller.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/render/canvas.h"

namespace cvn {

using foundation::Value;

namespace {

// The system keyboard layout with direct at-sign and hash keys.
constexpr int kKeyboardTypeTwitter = 9;
constexpr double kPasteCompressionQuality = 0.6;

// Runs on a global queue: the bytes and what they are, or none when the
// pasteboard gives no data.
std::optional<std::pair<std::string, const char*>> PastedImageData(const graphics::Image& image) {
  ui::Pasteboard& pasteboard = ui::Pasteboard::General();
  std::vector<std::string> types = pasteboard.types();
  if (!types.empty() && types.front() == ui::kPasteboardTypeGif) {
    std::optional<std::string> gif = pasteboard.dataForType(ui::kPasteboardTypeGif);
    if (!gif || gif->empty()) return std::nullopt;
    return std::make_pair(std::move(*gif), "gif");
  }
  std::optional<std::string> encoded = image::EncodeImageData(image, kPasteCompressionQuality);
  if (!encoded || encoded->empty()) return std::nullopt;
  // The encoder writes PNG for an image with alpha: the type names what the
  // bytes are, so the script never reads PNG data as JPEG.
  const char* type = image::SniffImageFormat(*encoded) == image::ImageFormat::kPng ? "png" : "jpeg";
  return std::make_pair(std::move(*encoded), type);
}

// The placeholder's one line sits in the middle of the frame it is given,
// level with the text below the container's top inset (the base label
// draws from its top).
class PlaceholderLabel : public ui::Label {
 public:
  void draw(ui::Canvas& canvas) override {
    std::shared_ptr<const text::TextLayout> layout = currentLayout();
    double y = std::max(0.0, (bounds().size.height - layout->usedSize().height) / 2);
    canvas.drawText(*layout, {0, y}, bounds());
  }
};

}  // namespace

std::shared_ptr<CVNChatInput> CVNChatInput::Create(std::shared_ptr<ui::ScriptTouchHandler> touchHandler) {
  auto input = ui::Make<CVNChatInput>();
  input->customKeyboardTouchHandler_ = std::move(touchHandler);
  input->setFont(primaryRegularFontOfSize(15));
  input->setBackgroundColor(graphics::Color::Clear());
  input->setKeyboardType(kKeyboardTypeTwitter);
  // Past 100 points the text scrolls inside (the platform's text views clip).
  input->setClipsToBounds(true);

  auto label = ui::Make<PlaceholderLabel>();
  label->setNumberOfLines(1);
  label->setFont(input->font());
  label->setBackgroundColor(input->backgroundColor());
  label->setHidden(true);
  input->placeholderLabel_ = label;
  input->addSubview(label);

  // Every text view posts these: each handler keeps to its own composer.
  std::weak_ptr<CVNChatInput> weak = input;
  auto observe = [&](std::string_view name, void (CVNChatInput::*handler)()) {
    foundation::NotificationCenter::Default().addObserver(
        input.get(), name, [weak, handler](const foundation::Notification& notification) {
          auto self = weak.lock();
          if (self && ui::IsNotificationFrom(notification, *self)) ((*self).*handler)();
        });
  };
  observe(ui::kTextViewTextDidBeginEditingNotification, &CVNChatInput::didBeginEditing);
  observe(ui::kTextViewTextDidChangeNotification, &CVNChatInput::didChange);
  observe(ui::kTextViewTextDidEndEditingNotification, &CVNChatInput::didEndEditing);
  return input;
}

CVNChatInput::~CVNChatInput() { foundation::NotificationCenter::Default().removeObserver(this); }

void CVNChatInput::send(const ui::DirectEvent& event, Value body) {
  if (event && tag() != 0) event(std::move(body));
}

Value CVNChatInput::selectionBody() const {
  text::Range range = selectedRange();
  return foundation::MakeDictionary({{"start", static_cast<uint64_t>(range.location)},
                                     {"end", static_cast<uint64_t>(range.end())}});
}

void CVNChatInput::didBeginEditing() {
  if (isRefreshingFirstResponder_) return;
  send(onBeginFocus_, selectionBody());
}

void CVNChatInput::didChange() {
  checkPlaceholder();
  send(onChangeText_, foundation::MakeDictionary({{"text", text()}}));
}

void CVNChatInput::didEndEditing() {
  if (isRefreshingFirstResponder_) return;
  send(onEndBlur_, foundation::MakeDictionary({{"text", text()}}));
}

void CVNChatInput::sendSelectionChange() {
  UI_CHECK_MAIN_THREAD();
  send(onSelectionChange_, selectionBody());
}

void CVNChatInput::setText(std::string_view text) {
  UI_CHECK_MAIN_THREAD();
  ui::TextView::setText(text);
  checkPlaceholder();
}

void CVNChatInput::setMarkAsSpoilerTitle(std::string title) {
  UI_CHECK_MAIN_THREAD();
  markAsSpoilerTitle_ = std::move(title);
  ui::MenuController::Shared().setMenuItems({{markAsSpoilerTitle_, std::string(kActionMarkAsSpoiler)}});
}

bool CVNChatInput::shouldHidePlaceholder() const {
  UI_CHECK_MAIN_THREAD();
  if (placeholderLabel_->text().empty()) return true;
  return !text16().empty();
}

void CVNChatInput::checkPlaceholder() {
  UI_CHECK_MAIN_THREAD();
  if (placeholderLabel_->isHidden() != shouldHidePlaceholder()) setNeedsLayout();
}

graphics::Rect CVNChatInput::placeholderRectThatFits(graphics::Rect bounds) const {
  return {bounds.origin.x + kLineFragmentPadding, bounds.origin.y, bounds.size.width, bounds.size.height};
}

void CVNChatInput::resetFrame(double contentHeight) {
  UI_CHECK_MAIN_THREAD();
  graphics::Rect frame = this->frame();
  frame.size.height = std::min(contentHeight, kMaxHeight);
  setFrame(frame);
}

void CVNChatInput::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  ui::TextView::layoutSubviews();
  resetFrame(contentSize().height);
  bool hide = shouldHidePlaceholder();
  placeholderLabel_->setHidden(hide);
  if (!hide) {
    // Set outside any animation block, so it never slides with the keyboard.
    placeholderLabel_->setFrame(placeholderRectThatFits(bounds()));
    sendSubviewToBack(*placeholderLabel_);
  }
  graphics::Size size = contentSize();
  send(onChangeContentSize_, foundation::MakeDictionary({{"width", size.width}, {"height", size.height}}));
}

void CVNChatInput::refreshFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  if (!isFirstResponder()) return;
  isRefreshingFirstResponder_ = true;
  resignFirstResponder();
  becomeFirstResponder();
  isRefreshingFirstResponder_ = false;
}

void CVNChatInput::setShowAutocomplete(bool show) {
  UI_CHECK_MAIN_THREAD();
  if (show == showAutocomplete_) return;
  showAutocomplete_ = show;
  std::u16string oldText = text16();
  text::Range oldSelection = selectedRange();
  if (show) refreshFirstResponder();
  // The keyboard may have committed or replaced text while it came back.
  if (text16() != oldText) {
    setText(text::ToUtf8(oldText));
    setSelectedRange(oldSelection);
  }
}

void CVNChatInput::openCustomKeyboard() {
  UI_CHECK_MAIN_THREAD();
  if (!customKeyboard_) return;
  if (inputView()) customKeyboardTouchHandler_->detachFromView();
  setInputView(customKeyboard_);
  customKeyboardTouchHandler_->attachToView(*inputView());
  reloadInputViews();
  if (!isFirstResponder()) becomeFirstResponder();
}

void CVNChatInput::detachCustomKeyboard() {
  UI_CHECK_MAIN_THREAD();
  if (inputView()) {
    customKeyboardTouchHandler_->detachFromView();
    setInputView(nullptr);
  }
  reloadInputViews();
}

void CVNChatInput::openSystemKeyboard() {
  UI_CHECK_MAIN_THREAD();
  detachCustomKeyboard();
  if (!isFirstResponder()) becomeFirstResponder();
}

void CVNChatInput::insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t) {
  UI_CHECK_MAIN_THREAD();
  customKeyboard_ = subview;
  setNeedsDisplay();
}

void CVNChatInput::removeScriptSubview(ui::View&) {
  UI_CHECK_MAIN_THREAD();
  // The keyboard stays: the script may open it again after a re-render.
  setNeedsDisplay();
}

void CVNChatInput::markAsSpoiler() {
  UI_CHECK_MAIN_THREAD();
  text::Range range = selectedRange();
  std::u16string marked = text16();
  std::u16string spoiler = u"||" + marked.substr(range.location, range.length) + u"||";
  marked.replace(range.location, range.length, spoiler);
  std::string newText = text::ToUtf8(marked);
  setText(newText);
  send(onChangeText_, foundation::MakeDictionary({{"text", newText}}));
}

bool CVNChatInput::canPerformAction(std::string_view action) const {
  UI_CHECK_MAIN_THREAD();
  if (action == kActionMarkAsSpoiler && !markAsSpoilerTitle_.empty()) return !selectedRange().empty();
  if (action == ui::kActionPaste && ui::Pasteboard::General().hasImages()) return true;
  return ui::TextView::canPerformAction(action);
}

void CVNChatInput::paste() {
  UI_CHECK_MAIN_THREAD();
  graphics::ImagePtr image = ui::Pasteboard::General().image();
  if (!image) return ui::TextView::paste();
  // Nothing is inserted; the script gets the picture. The event is copied
  // here and sent from the queue (direct events may leave any thread).
  ui::DirectEvent event = tag() != 0 ? onPasteImage_ : ui::DirectEvent();
  if (!event) return;
  foundation::Queue::Global()->async([event, image] {
    auto data = PastedImageData(*image);
    if (!data) return;
    graphics::Size size = image->size();
    event(foundation::MakeDictionary(
        {{"url", foundation::Base64Encode(data->first, foundation::Base64Lines::kCrLfEvery64)},
         {"type", data->second},
         {"width", size.width},
         {"height", size.height}}));
  });
}

}  // namespace cvn
