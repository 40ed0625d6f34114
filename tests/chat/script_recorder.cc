/*
 * Registers the ChatScriptRecorder module under the name the bundle fixture's module list uses.
 */
#include "tests/chat/script_view_fixture.h"

namespace cvn {

CORVANE_REGISTER_MODULE(ChatScriptRecorder, "ChatScriptRecorder");

}  // namespace cvn
