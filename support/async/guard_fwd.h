#pragma once
// Declares the permit guards without their primitives, for a header that
// only names a guard in its declarations; the files that take or hold one
// include the primitive's own header.

namespace vostrek::async {

template <typename Tag>
class [[nodiscard]] PermitGuard;

// The guards of each primitive, kept apart so one cannot stand for another.
using SemaphoreGuard = PermitGuard<struct SemaphoreTag>;
using MutexGuard = PermitGuard<struct MutexTag>;
using SharedGuard = PermitGuard<struct SharedTag>;
using ExclusiveGuard = PermitGuard<struct ExclusiveTag>;

}  // namespace vostrek::async
