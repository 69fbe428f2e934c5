#pragma once
// The check's live probe: the host started as a Chromium browser starts it,
// sent one frame, and its answer judged.
#include <string>

#include "rules/setup/SetupRules.h"

namespace qav::setup {

// How long the probe waits for the host's whole answer.
inline constexpr unsigned long kProbeLimitMs = 5000;

Finding Probe(const std::wstring& host, const std::string& extensionId);

}  // namespace qav::setup
