// A call that waits on a server. The window programs install a runner that makes it on a thread of its own
// while the window keeps answering, with a busy indicator and Cancel; without one (the console programs) the
// call runs where it is made.
#pragma once

#include <QString>
#include <functional>

namespace tarnel {

// Runs call and returns when it has ended, raising its error. A runner may give up on a call that has not
// ended (the user cancelled, the program is ending): it raises EAbort and the call goes on by itself on its own
// thread, so a call touches only what it owns or what outlives the program's windows.
using TBlockingCallRunner = std::function<void(const QString& what, const std::function<void()>& call)>;
void SetBlockingCallRunner(TBlockingCallRunner runner);
void RunBlockingCall(const QString& what, const std::function<void()>& call);

} // namespace tarnel
