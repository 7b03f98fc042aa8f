// The real-network side of the burst-queue measurements on Linux.
//
// BqBurstRealNet carries one burst schedule: it borrows the body and marker
// sockets of its LiveSeriesIo, sends without allocating, and runs two threads
// that never spin: a Time-Exceeded reader that blocks in poll() on the marker
// socket's error queue and records the kernel's arrival stamps, and an octet
// sampler that reads the interface's transmit counter every 200 us and keeps
// the instants at which it moved. Sends complete when the kernel takes the
// datagram (there are no pending sends on this platform).
//
// BqkRealNet carries a radio knee run on sockets of its own; its answer reader
// runs under SCHED_FIFO when the process may.
//
// LiveSeriesIo is the burst-tail series' view: one hop round trip on a socket
// of its own, a counter read, a sleep, and a burst schedule over a fresh
// BqBurstRealNet.
#pragma once

#include <string>

#include "lineest/burstq/burst_tail.h"
#include "lineest/burstq/knee_engine.h"

namespace lineest {

// Checks the request, opens the sockets, runs the series and closes them.
[[nodiscard]] BurstTailResult run_burst_tail(const BurstTailRequest& request);

// The radio knee run on its own sockets; the calling thread runs under
// SCHED_FIFO for the run when the process may (restored on every way out).
// trace (may be null) receives the run's parameters, results and pass records.
[[nodiscard]] BqkResult run_radio_knee(const BqkRequest& request, BqkTrace* trace = nullptr);

}  // namespace lineest
