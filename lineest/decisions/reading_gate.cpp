#include "lineest/decisions/reading_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/base/units.h"

namespace lineest {
namespace {

// A value this far under what its own transfer carried, or under the bound the
// transfer gave as a whole, contradicts it: the tenth is the band a measured
// value may miss the line by at most, so a reading further off is not the line.
constexpr double kContradictedShare = 0.9;
// A sender in slow start sends at most about twice what its ACKs return, so
// the busy part of a transfer ran at most about twice the line: a line value
// under this share of it could not have carried the transfer.
constexpr double kSentFloorShare = 0.4;
// Tiers of the commit outlets.
constexpr int kLowerBoundTier = 2;
constexpr int kMeasuredTier = 3;
// A move smaller than this is no change at two decimals of a Mbit/s: not said.
constexpr double kSaidStep_Bps = 0.005 * kBytesPerMbit;
constexpr std::size_t kTextBytes = 320;

bool lowers(Outlet outlet) { return outlet == Outlet::follow || outlet == Outlet::contest; }

ReadingVerdict refused(const std::string& why) {
  ReadingVerdict v;
  v.why = why;
  return v;
}

std::string mbit(double Bps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f Mbit/s", Bps * kBitsPerByte / kBitsPerMbit);
  return buf;
}

}  // namespace

const char* to_string(Outlet outlet) {
  switch (outlet) {
    case Outlet::line: return "line";
    case Outlet::lower_bound: return "lower bound";
    case Outlet::ballpark: return "ballpark";
    case Outlet::follow: return "follow";
    case Outlet::contest: return "contest";
    case Outlet::held: return "held";
    case Outlet::latest: return "latest";
    case Outlet::mark: return "high-water mark";
    case Outlet::restore: return "restore";
  }
  return "line";
}

ReadingVerdict gate_reading(const ReadingEvidence& ev, Outlet outlet, double value, int tier, const GateLine& line) {
  // 1. A number, from a whole transfer.
  // (An offer of exactly 0 is the callers' "nothing": refused without a word.)
  if (value == 0) return refused("");
  if (!std::isfinite(value) || !(value > 0)) return refused("no positive rate is no reading of the line");
  if (!ev.disturbed.empty()) return refused("the transfer was not whole: " + ev.disturbed);
  // A stored line or high-water mark comes back only within the evidence it was stored with.
  const bool restoring =
      outlet == Outlet::restore || (outlet == Outlet::mark && ev.origin == EvidenceOrigin::stored);
  if (restoring && !ev.stamped)
    return refused("stored before stored values carried their evidence: measured again");
  if (ev.origin == EvidenceOrigin::estimate && line.set && line.tier >= kMeasuredTier)
    return refused("a ballpark is no reading where the line is measured");

  ReadingVerdict v;
  v.pass = true;
  v.value_Bps = value;
  v.outlet = outlet;
  v.tier = tier;
  std::string why;
  const auto said = [&](const std::string& w) {
    if (why.empty()) why = w;
  };

  // 2. Within what its transfer sent. A reading above it that the cap would
  // take below the measured line steps nothing down: the transfer held the
  // rate it read too briefly for its mean to show it (pages, a ramp), which is
  // no sign the line is slower.
  const bool caps = ev.sent_Bps > 0 && !(ev.sent_is_mean && (outlet == Outlet::line || outlet == Outlet::latest ||
                                                              outlet == Outlet::held || restoring));
  if (caps && v.value_Bps > ev.sent_Bps && outlet == Outlet::line && line.set && line.tier >= kMeasuredTier &&
      ev.sent_Bps < line.value_Bps) {
    return refused("what its transfer sent while sending, " + mbit(ev.sent_Bps) +
                   ", is under the measured line: the reading held too briefly to move it");
  }
  if (caps && v.value_Bps > ev.sent_Bps) {
    v.value_Bps = ev.sent_Bps;
    said("what its transfer " + std::string(ev.origin == EvidenceOrigin::stored ? "had sent" : "sent") +
         " while sending, " + mbit(ev.sent_Bps));
  }

  // 3. Beside others: our share. Nothing measured, nothing lowered; what the
  // router counted crossing the line (ours and theirs) it carried at least.
  if (ev.shared) {
    if (lowers(outlet)) return refused("others used the line beside the transfer: our share is no sign it is slower");
    if (outlet == Outlet::line || outlet == Outlet::restore) {
      if (outlet == Outlet::line || tier >= kMeasuredTier) {
        v.outlet = outlet == Outlet::line ? Outlet::lower_bound : outlet;
        v.tier = kLowerBoundTier;
        said("others used the line beside the transfer: a lower bound, not a measurement");
      }
    }
    // And no more: what it counted is all the line carried then (a transfer
    // beside a copy on the home network moved more than crossed the line).
    if (ev.counted_Bps > 0 && std::abs(ev.counted_Bps - v.value_Bps) >= kSaidStep_Bps &&
        (v.outlet == Outlet::lower_bound || v.outlet == Outlet::latest || v.outlet == Outlet::restore ||
         v.outlet == Outlet::mark)) {
      // The count decides the value: it is the sentence's reason.
      why = std::string(ev.counted_Bps > v.value_Bps ? "the router counted " : "the router counted only ") +
            mbit(ev.counted_Bps) + " crossing the line, ours and others'";
      v.value_Bps = ev.counted_Bps;
    }
  }

  // 4. A guard that would hold a measured value: where nothing showed the
  // line held the transfer it is what the line carried at least; a transfer
  // no longer than a boost bucket may have read the bucket, above the line.
  if (!ev.guard.empty() && v.outlet == Outlet::line) {
    if (ev.guard_bucket) return refused(ev.guard + ": a reading no longer than a boost bucket, not the line");
    v.outlet = Outlet::lower_bound;
    v.tier = kLowerBoundTier;
    said(ev.guard + ": a lower bound, not a measurement");
  }

  // 5. A transfer its sender paced never lowers the line.
  if (ev.paced && line.set) {
    const bool below = v.value_Bps < line.value_Bps;
    if (lowers(outlet) || (v.outlet == Outlet::line && below))
      return refused("nothing shows the line held the transfer (its sender set the pace): it never lowers the line");
  }

  // 6. Not below what the line certainly carried of the transfer, nor what
  // the transfer said of itself as a whole.
  const bool strict = v.outlet == Outlet::line || lowers(outlet) || restoring;
  if (strict && ev.floor_Bps > 0 && v.value_Bps < kContradictedShare * ev.floor_Bps) {
    return refused("its own transfer carried at least " + mbit(ev.floor_Bps) + ": the line is no slower");
  }
  if (strict && ev.sent_Bps > 0 && v.value_Bps < kSentFloorShare * ev.sent_Bps) {
    return refused("its own transfer moved " + mbit(ev.sent_Bps) +
                   " while busy: a line this slow could not have carried it");
  }
  // A bound, a shown reading or a follow target is no less than what the line
  // carried of the transfer (a line value is what the decision read: no floor
  // of it moves it).
  // Beside others the router's count is all the line carried.
  const double carried = ev.shared && ev.counted_Bps > 0 ? std::min(ev.carried_Bps, ev.counted_Bps) : ev.carried_Bps;
  if (carried > 0 && v.value_Bps < carried && v.outlet != Outlet::line && outlet != Outlet::ballpark &&
      !restoring) {
    v.value_Bps = ev.sent_Bps > 0 ? std::min(carried, ev.sent_Bps) : carried;
    said("what the line carried of its transfer while it held it, " + mbit(v.value_Bps));
  }
  if (std::abs(v.value_Bps - value) >= kSaidStep_Bps || v.outlet != outlet) v.why = why;
  return v;
}

std::string gate_text(int direction, Outlet outlet, double value, const ReadingVerdict& verdict) {
  if (verdict.why.empty()) return {};
  const char* dir = direction == 0 ? "rx" : "tx";
  char buf[kTextBytes];
  if (!verdict.pass) {
    std::snprintf(buf, sizeof buf, "%s gate: %s %s refused (%s)", dir, to_string(outlet), mbit(value).c_str(),
                  verdict.why.c_str());
  } else if (verdict.outlet != outlet) {
    std::snprintf(buf, sizeof buf, "%s gate: %s %s -> %s %s (%s)", dir, to_string(outlet), mbit(value).c_str(),
                  to_string(verdict.outlet), mbit(verdict.value_Bps).c_str(), verdict.why.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%s gate: %s %s -> %s (%s)", dir, to_string(outlet), mbit(value).c_str(),
                  mbit(verdict.value_Bps).c_str(), verdict.why.c_str());
  }
  return buf;
}

}  // namespace lineest
