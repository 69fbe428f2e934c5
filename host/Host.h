#pragma once
#include <windows.h>

#include "platform/Desktop.h"
#include "bridge/RequestLog.h"

namespace qav {
// The host's whole run: one frame in, dispatch, the reply out. Returns the
// exit code (1 after the top-level "Application Error" box).
int RunHost(HANDLE input, HANDLE output, Desktop& desktop, RequestLog& log);
}  // namespace qav
