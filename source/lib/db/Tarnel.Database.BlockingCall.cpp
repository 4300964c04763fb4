/*
 * Holds one program-wide runner in a function-local static, built on first use; setting an empty
 * runner brings back direct calls.
 */
#include "Tarnel.Database.BlockingCall.h"

namespace tarnel {

namespace {

TBlockingCallRunner& Runner()
{
    static TBlockingCallRunner runner;
    return runner;
}

} // namespace

void SetBlockingCallRunner(TBlockingCallRunner runner)
{
    Runner() = std::move(runner);
}

void RunBlockingCall(const QString& what, const std::function<void()>& call)
{
    if (Runner())
        Runner()(what, call);
    else
        call();
}

} // namespace tarnel
