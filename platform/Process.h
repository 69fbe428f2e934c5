#pragma once
// Facts about this process.
namespace qav {
// The process runs elevated ("Run as administrator").
bool IsElevated();
}  // namespace qav
