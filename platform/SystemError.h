#pragma once
// The program's errors that come from the system: its text for an error
// code, and its last error raised as an AppError.
#include <string>

#include "rules/AppError.h"

namespace qav {

// The system's text for a Win32 error code, without the trailing line break.
std::wstring SystemErrorText(unsigned long code);

// Raises the operating system's last-error exception ("EOSError").
[[noreturn]] void RaiseLastOSError();

}  // namespace qav
