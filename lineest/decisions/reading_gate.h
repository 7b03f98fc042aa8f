// The reading gate: the one place every number a direction publishes passes.
//
// Contract
//   Every value that goes out for the rx or tx line passes gate_reading() once,
//   with the evidence of the transfer, burst or stored record it came from:
//   a line committed in any tier, a stated lower bound, a value a demotion or a
//   follow run moves the line down to, a reading shown in place of the line
//   (contest), a held value, the row's "latest", the high-water mark, and a
//   stored line at start-up. The evidence travels with the reading, as a
//   delivery-rate sample carries its own app-limited mark: the rules below read
//   only it, the outlet and the line as it stands.
//
//   Evidence (ReadingEvidence), all in bytes/s:
//     disturbed  why the transfer was not whole (a cut, a stall, the rest of a
//                cut transfer): nothing of it goes out
//     sent       what it sent (a download: received) while sending: no value
//                above it
//     carried    what the line carried of it while the line held it: no bound
//                or shown reading below it (a download's held second may hold
//                a boost bucket's drain: it raises bounds, it refutes nothing)
//     floor      the least the line certainly carried of it (an upload's queue
//                drain while the queue stood; the bound the transfer itself
//                stated as a whole): a line value, a follow or a contest more
//                than a tenth below it contradicts the transfer; so does one
//                under 0.4 of what it sent while sending (a sender in slow
//                start sends at most about twice what its ACKs return)
//     shared     others used the line beside it: what it shows is our share;
//                nothing of it is measured or lowers the line, and beside
//                others the line carried what the router counted crossing
//                it (ours and theirs): no less, and no more (beside a copy on
//                the home network a transfer moves more than crosses the line)
//     paced      nothing shows the line held it (its sender set the pace): it
//                may raise a bound, never lower the line
//     guard      a guard of the epoch would hold a measured value: where it
//                saw no sign the line held the transfer it goes out as a lower
//                bound; where the transfer was no longer than a boost bucket
//                it does not go out as the line at all
//
//   Outlets and what the gate does with a value v:
//     every outlet     refused: v not a positive number, the transfer disturbed
//     every outlet     v > sent: capped at sent (a line value the cap would
//                      take under the measured line: refused); where sent
//                      is a download's mean while busy, bounds only (a
//                      stored value is no bound: it went out as its outlet's)
//     line             v < 0.9 floor or v < 0.4 sent: refused; shared or a
//                      guard that finds no sign the line held it: goes out as
//                      a lower bound (beside others: counted, if counted); a
//                      guard that finds it no longer than a bucket: refused;
//                      paced and below the line: refused
//     lower bound      v < carried: raised to it; shared: counted, if counted
//     follow, contest  refused: shared, paced, v < 0.9 floor or v < 0.4 sent;
//                      v < carried: raised to it
//     latest, held     v < carried: raised to it; shared: as a lower bound
//                      (latest only); a line gone out as a bound
//                      shows as a bound; an estimate is refused where the
//                      line is measured (it is no reading of a transfer)
//     restore          refused: a stored line without its evidence (written
//                      before values carried it), or outside it; a stored
//                      high-water mark (the mark outlet with stored evidence)
//                      passes as a stored line does, before it is shown or
//                      seeds the line
//   A value the gate moved or refused is said in one trace sentence
//   (gate_text), "tx gate: ...".
//
// What it does not do: choose which reading a transfer gives (the decisions
// do), tell the line from a sender (the decisions set paced, carried and
// floor), or keep evidence beyond the transfer it belongs to.
#pragma once

#include <string>

namespace lineest {

enum class Outlet {
  line,         // the line at the measured tier
  lower_bound,  // what the line carried at least: a stated bound, a tier-2 commit
  ballpark,     // an estimate below the bounds: a seed, a router's floor
  follow,       // a value the line is moved down to
  contest,      // a reading shown as a bound in place of the measured line
  held,         // a reading a raise gate held back
  latest,       // the row's newest reading
  mark,         // the high-water mark: what the line carried at best
  restore,      // a stored line at start-up
};
const char* to_string(Outlet outlet);

enum class EvidenceOrigin {
  transfer,  // a passive epoch: one organic transfer
  probe,     // a burst, press, top-up or sweep of our own
  stored,    // a record written by an earlier run
  estimate,  // a ballpark: what a start-up sweep or the line's history suggests
};

struct ReadingEvidence {
  EvidenceOrigin origin = EvidenceOrigin::probe;
  std::string disturbed;   // non-empty: the transfer was not whole (why)
  double sent_Bps = 0;     // 0: unknown
  // A download's sent is its mean while busy: pages and ramps keep it under
  // the line the download's windows read, so it caps bounds, not readings
  // (the line, latest, a held value).
  bool sent_is_mean = false;
  double carried_Bps = 0;  // 0: unknown
  double floor_Bps = 0;    // 0: none known
  bool shared = false;
  double counted_Bps = 0;  // the router's count beside others; 0: none
  bool paced = false;
  std::string guard;       // non-empty: the guard that would hold a measured value
  bool guard_bucket = false;  // it would hold it as no longer than a boost bucket
  // A stored record: whether it carried its evidence (false: written before
  // records did).
  bool stamped = true;
};

// The direction's line as it stands.
struct GateLine {
  bool set = false;
  double value_Bps = 0;
  int tier = 0;
};

struct ReadingVerdict {
  bool pass = false;
  double value_Bps = 0;
  Outlet outlet = Outlet::line;  // a line may go out as a lower bound
  int tier = 0;                  // the tier it goes out at (commit outlets)
  std::string why;               // empty: it went out as offered
};

// The gate. tier is the commit's tier for the commit outlets (line, lower
// bound, ballpark, restore), else 0.
[[nodiscard]] ReadingVerdict gate_reading(const ReadingEvidence& evidence, Outlet outlet, double value_Bps, int tier,
                                       const GateLine& line);

// One sentence for a moved or refused value ("" when it went out as offered).
[[nodiscard]] std::string gate_text(int direction, Outlet outlet, double value_Bps, const ReadingVerdict& verdict);

}  // namespace lineest
