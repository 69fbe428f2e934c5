#pragma once
// Waiting while the calling thread keeps dispatching its messages. A thread
// that owns windows which other threads send messages to (and wait for) must
// go on dispatching while it waits for them, or both stand still.
#include <windows.h>

#include <functional>

namespace qav {

// Wake masks for MsgWaitForMultipleObjects.
inline constexpr DWORD kWakeOnSentMessages = QS_SENDMESSAGE;
// Key, mouse, raw, touch and pointer input; posted and sent messages; timers;
// paint; hot keys.
inline constexpr DWORD kWakeOnAllInput = 0x1CFF;

// Dispatches every waiting message of the calling thread, sent ones included,
// yielding the processor after each.
void PumpMessages();

enum class WaitOutcome { Signalled, TimedOut, Stopped, Failed };

// Waits until the handle is signalled or `timeoutMs` have passed (INFINITE:
// no limit), dispatching the messages that `wakeMask` wakes for meanwhile.
// `keepWaiting`, when given, is asked after each round of messages; false
// ends the wait (Stopped).
WaitOutcome WaitDispatching(HANDLE handle, DWORD timeoutMs, DWORD wakeMask,
                            const std::function<bool()>& keepWaiting = {});

}  // namespace qav
