#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/list/message_list_host.h"
#include "chat/list/message_view_controller.h"
#include "platform/media/looping_video_player.h"
#include "platform/services/crash_reporter.h"
#include "platform/ui/view_controller.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {

// The chat view as the list sees it: keyboard state and focus set by the
// test.
class FakeChatHost : public ui::View, public CVNMessageListHost {
 public:
  bool keyboardOpen() const override { return keyboardOpen_; }
  bool isOrhasCurrentResponder() const override { return responder_; }
  bool keyboardOpen_ = false;
  bool responder_ = false;
};

// A list on screen: the window's root controller holds it as a child, its
// table fills a 390 x 844 host tagged 7. Message content renders through a
// spy that counts renders and keeps their options.
class MessageListFixture : public ChatFixture {
 protected:
  static constexpr int64_t kHostTag = 7;

  MessageListFixture() {
    media::SetSharedLoopingVideoPlayerFactory(players_);
    services::CrashReporter::SetShared(crashes_);
    window_->setRootViewController(root_);
    list_ = Attach(host_);
    list_->setContentRenderer([this](const foundation::Value& content, const ContentOptions& options) {
      renders_.push_back(options);
      return text::AttributedString(content.toString().value_or("rendered"));
    });
  }
  ~MessageListFixture() override {
    RunPending();
    media::SetSharedLoopingVideoPlayerFactory(nullptr);
    services::CrashReporter::SetShared(nullptr);
  }

  // Another list in its own host, on screen.
  std::shared_ptr<CVNMessageViewController> Attach(const std::shared_ptr<FakeChatHost>& host) {
    auto list = CVNMessageViewController::initWithEventDispatcher({});
    host->setTag(kHostTag);
    host->setFrame({0, 0, 390, 844});
    root_->view()->addSubview(host);
    list->tableView()->setFrame(host->bounds());
    host->addSubview(list->tableView());
    root_->addChild(list);
    return list;
  }

  ui::TableView& table() { return *list_->tableView(); }

  // Each event as "name" and body, for the props given.
  void RecordEvents(CVNMessageViewController& list, std::vector<std::pair<std::string, foundation::Value>>& into) {
    for (const CVNListEventProp& prop : kCVNListEventProps) {
      list.*(prop.member) = [&into, name = std::string(prop.name)](foundation::Value body) {
        into.emplace_back(name, std::move(body));
      };
    }
  }

  std::shared_ptr<ui::ViewController> root_ = ui::Make<ui::ViewController>();
  std::shared_ptr<FakeChatHost> host_ = ui::Make<FakeChatHost>();
  std::shared_ptr<CVNMessageViewController> list_;
  std::vector<ContentOptions> renders_;
  std::shared_ptr<media::FakeLoopingVideoPlayerFactory> players_ =
      std::make_shared<media::FakeLoopingVideoPlayerFactory>();
  std::shared_ptr<services::RecordingCrashReporter> crashes_ = std::make_shared<services::RecordingCrashReporter>();
};

// An ordinary message row ("content" a string, so the spy shows it).
inline foundation::Value MessageRow(const std::string& id, const std::string& text = "hello") {
  return Json(R"({"type":1,"message":{"type":0,"id":")" + id + R"(","content":")" + text +
              R"(","mentioned":false}})");
}

// A row of an unknown type: a plain 44-point cell, as high as its estimate.
inline foundation::Value PlainRow(int n) { return Json(R"({"type":7,"n":)" + std::to_string(n) + "}"); }

inline foundation::Value Rows(int count, foundation::Value (*make)(int) = PlainRow) {
  foundation::Value rows = foundation::Value::NewArray();
  for (int i = 0; i < count; ++i) rows.array()->push_back(make(i));
  return rows;
}

// `row` made a change record (the same dictionary, with the keys added).
inline foundation::Value Change(uint64_t changeType, uint64_t index, foundation::Value row = PlainRow(-1)) {
  row.dictionary()->set("changeType", changeType);
  row.dictionary()->set("index", index);
  return row;
}

}  // namespace cvn
