#pragma once
// Whether this process runs elevated.
namespace qav {
// The process runs elevated ("Run as administrator").
bool IsElevated();
}  // namespace qav
