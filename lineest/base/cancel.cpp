// The process-wide cancel flag: one atomic byte shared by every estimator-side
// measurement and wait in the process.
#include "lineest/base/cancel.h"

#include <atomic>

namespace lineest {
namespace {
std::atomic<bool> g_cancel_requested{false};
}  // namespace

bool cancel_requested() { return g_cancel_requested.load(std::memory_order_relaxed); }
void set_cancel_requested(bool on) { g_cancel_requested.store(on, std::memory_order_relaxed); }

}  // namespace lineest
