#include "lineest/probes/tx_read_why.h"

#include <cstdio>

namespace lineest {

const char* to_string(TxReadWhy why) {
  switch (why) {
    case TxReadWhy::none: return "none";
    case TxReadWhy::few_answers: return "few_answers";
    case TxReadWhy::no_queue: return "no_queue";
    case TxReadWhy::busy: return "busy";
    case TxReadWhy::disagree: return "disagree";
    case TxReadWhy::budget: return "budget";
    case TxReadWhy::drains_bent: return "drains_bent";
    case TxReadWhy::one_size: return "one_size";
    case TxReadWhy::unreachable: return "unreachable";
    case TxReadWhy::over_link: return "over_link";
    case TxReadWhy::held: return "held";
    case TxReadWhy::slow_hop: return "slow_hop";
    case TxReadWhy::read_slow: return "read_slow";
    case TxReadWhy::no_growth: return "no_growth";
    case TxReadWhy::shallow_queue: return "shallow_queue";
  }
  return "none";
}

std::string tx_read_why_sentence(TxReadWhy why) {
  switch (why) {
    case TxReadWhy::none: return "";
    case TxReadWhy::few_answers:
      return "No value: the line's first hop answered too few of the burst's probes to time it.";
    case TxReadWhy::no_queue:
      return "No value: the uplink took the bursts without queueing them (a speed-boost allowance larger than a "
             "burst, or an uplink faster than this computer can send).";
    case TxReadWhy::busy:
      return "No value: this computer or the line's first hop was too busy to time the burst (answers came back "
             "late and in clumps); try again when it is less busy.";
    case TxReadWhy::disagree:
      return "No value: the bursts read rates too far apart to trust (a busy computer's timing).";
    case TxReadWhy::budget:
      return "No value: the share of the line a burst may spend ran out before a reading held.";
    case TxReadWhy::drains_bent:
      return "No value: the bursts of different sizes did not drain alike (a shaper's allowance or a short router "
             "queue in the way).";
    case TxReadWhy::one_size:
      return "No value: the router's queue leaves no room for the second burst size a reading needs.";
    case TxReadWhy::unreachable:
      return "No value: the bursts never filled the router's queue enough to time them.";
    case TxReadWhy::over_link:
      return "No value: the reading came out above the network adapter's own link speed.";
    case TxReadWhy::slow_hop:
      return "No value: nothing in the bursts' timing shows it was the uplink's own and not that of a slower hop "
             "after it.";
    case TxReadWhy::read_slow:
      return "No value: the bursts' answers came back late, so they read the uplink slower than it is and the "
             "paced bursts after them never outran it (a busy computer or first hop); try again when it is less "
             "busy.";
    case TxReadWhy::no_growth:
      return "No value: larger bursts drained no longer than smaller ones (a router queue shorter than the bursts, "
             "or answers a busy computer held up).";
    case TxReadWhy::shallow_queue:
      return "No value: the router's uplink queue holds too little to time a burst (larger bursts overflowed it and "
             "drained no longer than smaller ones).";
    case TxReadWhy::held:
      return "No new value: the burst read the uplink slower than its measured value, but not surely enough to "
             "lower it (a busy computer's timing).";
  }
  return "";
}

TxReadWhy tx_read_why_of_band_reason(const std::string& reason) {
  const auto starts = [&reason](const char* word) { return reason.rfind(word, 0) == 0; };
  if (starts("no_answers")) return TxReadWhy::few_answers;
  if (starts("timing untrusted")) return TxReadWhy::busy;
  if (starts("no_growth")) return TxReadWhy::no_growth;
  if (starts("shallow_queue")) return TxReadWhy::shallow_queue;
  if (starts("sender_paced")) return TxReadWhy::no_queue;
  if (starts("band_unreachable") || starts("censored")) return TxReadWhy::unreachable;
  if (starts("ended within its byte budget")) return TxReadWhy::budget;
  int probes = 0, in_band = 0, off_band = 0, short_ = 0, lost = 0, misses = 0;
  if (std::sscanf(reason.c_str(),
                  "exhausted (%d probes: %d in band, %d off band, %d too short, %d lost, %d control misses", &probes,
                  &in_band, &off_band, &short_, &lost, &misses) == 6 &&
      2 * (lost + misses) >= probes) {
    return TxReadWhy::few_answers;  // most markers went unanswered
  }
  return TxReadWhy::busy;
}

}  // namespace lineest
