/*
 * Tests view controller appearance, attachment and presentation. LoggingController appends
 * "name:event" to a shared log for each lifecycle callback, so the tests can compare exact call
 * order. The fixture installs a root controller in the window, adds a host view inside the root's
 * view and makes a detached list controller, then clears the log so each test starts with the root
 * already appeared. Appearance needs both attachment below the window's root controller and the
 * view being in the window. Presented views go straight into the window, and completions run on
 * the next turn or after the clock passes the animation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;
using Log = std::vector<std::string>;
using namespace std::chrono_literals;

// The log is shared through a shared_ptr so several controllers and the test itself can read and
// write one ordered list.
class LoggingController : public ViewController {
 public:
  LoggingController(std::shared_ptr<Log> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}

 protected:
  void viewDidLoad() override { note("load"); }
  void viewWillAppear(bool) override { note("willAppear"); }
  void viewDidAppear(bool) override { note("didAppear"); }
  void viewWillDisappear(bool) override { note("willDisappear"); }
  void viewDidDisappear(bool) override { note("didDisappear"); }

 private:
  void note(const char* what) { log_->push_back(name_ + ":" + what); }
  std::shared_ptr<Log> log_;
  std::string name_;
};

class ViewControllerTest : public UiFixture {
 protected:
  ViewControllerTest() {
    root_ = Make<LoggingController>(log_, "root");
    window_->setRootViewController(root_);
    // A host view inside the root's view that shows a list controller's view.
    host_ = AddView(root_->view(), Rect(0, 0, 390, 700));
    list_ = Make<LoggingController>(log_, "list");
    // Clearing drops the root's load and appearance entries, so each test's log holds only the
    // events it causes.
    log_->clear();
  }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<LoggingController> root_;
  std::shared_ptr<View> host_;
  std::shared_ptr<LoggingController> list_;
};

TEST_F(ViewControllerTest, RootControllerFillsTheWindowAndAppears) {
  auto log = std::make_shared<Log>();
  auto other = Make<LoggingController>(log, "other");
  // The fixture's setRootViewController has already made the root appear, and its view was sized
  // to the window bounds.
  EXPECT_TRUE(root_->isAppeared());
  EXPECT_EQ(root_->view()->frame(), window_->bounds());
  EXPECT_EQ(root_->nextResponder(), window_.get());
  EXPECT_EQ(root_->view()->nextResponder(), root_.get());

  // Replacing the root makes the old one disappear and detaches its view. The new controller loads
  // its view, then appears, and logs to its own separate log.
  window_->setRootViewController(other);
  EXPECT_FALSE(root_->isAppeared());
  EXPECT_EQ(root_->view()->superview(), nullptr);
  EXPECT_EQ(*log_, (Log{"root:willDisappear", "root:didDisappear"}));
  EXPECT_EQ(*log, (Log{"other:load", "other:willAppear", "other:didAppear"}));
}

// Appearance waits for both conditions: attached under the window's root
// controller, and the controller's view in that window.
TEST_F(ViewControllerTest, AppearanceInBothOrders) {
  struct Case {
    const char* name;
    bool attachFirst;
  };
  // Each case makes a fresh list and host, so the order of the two conditions is the only
  // difference between the cases.
  for (Case c : {Case{"attached, then shown", true}, Case{"shown, then attached", false}}) {
    SCOPED_TRACE(c.name);
    auto list = Make<LoggingController>(log_, "list");
    auto host = Make<View>();
    host->addSubview(list->view());
    log_->clear();
    if (c.attachFirst) {
      // Attaching alone logs nothing, because the host is not yet in the window.
      root_->addChild(list);
      EXPECT_TRUE(log_->empty());
      root_->view()->addSubview(host);
    } else {
      AddToClosestParentViewController(*host, list);  // no controller above: nothing
      EXPECT_EQ(list->parent(), nullptr);
      root_->view()->addSubview(host);
      EXPECT_TRUE(log_->empty());
      AddToClosestParentViewController(*host, list);
      EXPECT_EQ(list->parent(), root_);
    }
    EXPECT_EQ(*log_, (Log{"list:willAppear", "list:didAppear"}));
    EXPECT_TRUE(list->isAppeared());

    // Either condition stopping makes it disappear; restoring it appears again.
    log_->clear();
    // Taking the host out and putting it back gives one disappear and appear pair. Removing the
    // list from its parent then makes it disappear for good.
    host->removeFromSuperview();
    root_->view()->addSubview(host);
    list->removeFromParent();
    EXPECT_EQ(*log_, (Log{"list:willDisappear", "list:didDisappear", "list:willAppear",
                          "list:didAppear", "list:willDisappear", "list:didDisappear"}));
    // The host is detached so the next case starts with the root's view as before.
    host->removeFromSuperview();
  }
}

TEST_F(ViewControllerTest, AttachingLeavesAnAttachedControllerAlone) {
  host_->addSubview(list_->view());
  // Repeated attachment under the same parent is a no-op after the first call, so the root gets
  // one child and one set of events.
  for (int batch = 0; batch < 3; ++batch) AddToClosestParentViewController(*host_, list_);
  EXPECT_EQ(root_->children().size(), 1u);
  EXPECT_EQ(*log_, (Log{"list:load", "list:willAppear", "list:didAppear"}));

  // Attached elsewhere: left where it is.
  auto otherParent = Make<LoggingController>(log_, "other");
  auto moved = Make<LoggingController>(log_, "moved");
  otherParent->addChild(moved);
  AddToClosestParentViewController(*host_, moved);
  EXPECT_EQ(moved->parent(), otherParent);
  // A controller's own view resolves to that controller; the host view has none, so the search
  // walks up to the root.
  EXPECT_EQ(ClosestViewController(*list_->view()), list_);
  EXPECT_EQ(ClosestViewController(*host_), root_);

  // No cycles.
  list_->addChild(root_);
  EXPECT_EQ(root_->parent(), nullptr);
}

TEST_F(ViewControllerTest, PresentAndDismiss) {
  auto sheet = Make<LoggingController>(log_, "sheet");
  auto second = Make<LoggingController>(log_, "second");
  int presented = 0, dismissed = 0;
  // The presented view joins the window and appears at once; only the completion waits for the
  // animation.
  root_->present(sheet, true, [&] { ++presented; });
  EXPECT_EQ(sheet->view()->superview(), window_);
  EXPECT_TRUE(sheet->isAppeared());
  EXPECT_EQ(TopmostViewController(), sheet);
  root_->present(second, false);  // already presenting: refused
  EXPECT_EQ(second->presentingViewController(), nullptr);
  // Advancing the clock 300 ms and running the queue delivers the presentation completion.
  clock_.advance(300ms);
  RunPending();
  EXPECT_EQ(presented, 1);

  // A presented controller presents on top; an animated dismissal of the
  // lower one takes both away at the end of its animation.
  sheet->present(second, false);
  EXPECT_EQ(TopmostViewController(), second);
  sheet->dismiss(true, [&] { ++dismissed; });  // this one presents: dismisses `second`
  EXPECT_TRUE(second->isBeingDismissed());
  // While second is being dismissed it is no longer topmost, even though its view is still on
  // screen until the animation ends.
  EXPECT_EQ(TopmostViewController(), sheet);
  clock_.advance(300ms);
  RunPending();
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(second->view()->superview(), nullptr);
  EXPECT_FALSE(second->isAppeared());
  EXPECT_FALSE(second->isBeingDismissed());

  sheet->present(second, false);
  // Dismissing from the root takes away the whole presented chain, both sheet and second, at once
  // because it is not animated.
  root_->dismiss(false, [&] { ++dismissed; });
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  EXPECT_EQ(sheet->view()->superview(), nullptr);
  EXPECT_EQ(second->view()->superview(), nullptr);
  EXPECT_FALSE(sheet->isAppeared());
  EXPECT_EQ(TopmostViewController(), root_);
  EXPECT_EQ(dismissed, 1);  // completion at the next turn
  RunPending();
  EXPECT_EQ(dismissed, 2);

  // From a controller that is not on screen: refused.
  auto offscreen = Make<LoggingController>(log_, "offscreen");
  offscreen->present(sheet, false);
  EXPECT_EQ(sheet->presentingViewController(), nullptr);
}

TEST_F(ViewControllerTest, ClosingTheWindowMakesControllersDisappear) {
  host_->addSubview(list_->view());
  AddToClosestParentViewController(*host_, list_);
  log_->clear();
  // Destroying the window makes every controller in it disappear, the root before its child, as
  // the log order shows.
  window_.reset();
  EXPECT_FALSE(list_->isAppeared());
  EXPECT_FALSE(root_->isAppeared());
  EXPECT_EQ(*log_, (Log{"root:willDisappear", "root:didDisappear", "list:willDisappear",
                        "list:didDisappear"}));
}

}  // namespace
}  // namespace ui
