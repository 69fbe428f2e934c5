#pragma once
// The request log as qavsetup shows it: the user's last requests.
#include <vector>

#include "rules/bridge/LogRules.h"

namespace qav::setup {

// The last `n` requests of both log files, the oldest first; the set-up
// tool's own probes are left out.
std::vector<RequestTrace> LastRequests(size_t n);

}  // namespace qav::setup
