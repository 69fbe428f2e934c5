/*
 * Waits on one handle with MsgWaitForMultipleObjects. Each time messages wake the wait, it
 * dispatches them with PumpMessages and then waits again for whatever remains of the timeout.
 */
#include "platform/MessageWait.h"

namespace qav {

void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    ::Sleep(0);
  }
}

WaitOutcome WaitDispatching(HANDLE handle, DWORD timeoutMs, DWORD wakeMask, const std::function<bool()>& keepWaiting) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD wait = INFINITE;
    if (timeoutMs != INFINITE) {
      // Unsigned subtraction stays right across the tick count's wrap. Once the time is spent the
      // wait becomes 0, so the next round times out unless the handle is signalled.
      const DWORD elapsed = ::GetTickCount() - start;
      wait = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
    }
    const DWORD r = ::MsgWaitForMultipleObjects(1, &handle, FALSE, wait, wakeMask);
    if (r == WAIT_OBJECT_0) return WaitOutcome::Signalled;
    if (r == WAIT_TIMEOUT) return WaitOutcome::TimedOut;
    if (r != WAIT_OBJECT_0 + 1) return WaitOutcome::Failed;
    PumpMessages();
    if (keepWaiting && !keepWaiting()) return WaitOutcome::Stopped;
  }
}

}  // namespace qav
