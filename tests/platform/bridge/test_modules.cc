/*
 * Registers every test module declared in the header through CORVANE_REGISTER_MODULE, each with a
 * name string; MainWaiter, Unnamed and Recorder get an empty one.
 */
#include "tests/platform/bridge/test_modules.h"

namespace bridge::testing {

CORVANE_REGISTER_MODULE(EchoModule, "Echo");
CORVANE_REGISTER_MODULE(MainModule, "MainQueue");
CORVANE_REGISTER_MODULE(NamedQueueModule, "NamedQueue");
// BorrowingModule looks up its queue by the string "NamedQueue", so it relies on NamedQueueModule
// being registered under exactly that name.
CORVANE_REGISTER_MODULE(BorrowingModule, "Borrowing");
CORVANE_REGISTER_MODULE(TickEmitter, "Ticks");
CORVANE_REGISTER_MODULE(MainWaiter, "");
CORVANE_REGISTER_MODULE(Unnamed, "");
CORVANE_REGISTER_MODULE(CrossingModule, "Crossing");

}  // namespace bridge::testing

namespace bridge::testing {
CORVANE_REGISTER_MODULE(Recorder, "");
}  // namespace bridge::testing
