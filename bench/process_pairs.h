// Times two commands as whole processes, in turn (A B A B ...), from the
// start of each process until it has been reaped, with the kernel's own
// account of its CPU time and peak resident size; the ratio A/B is taken
// pair by pair, so that it holds while the machine's speed drifts.
//
//   pendra_bench --pairs RUNS CHECK LIMIT -- A [ARG ...] --vs B [ARG ...]
//
// One pair runs first and is not counted. CHECK is `ratio:X` (the median
// of A/B at most X), `seconds:X` (A's median wall time at most X) or
// `none`; LIMIT bounds each run in seconds (a run still going is killed).
// Prints min / median / max of each figure and the verdict; exits 1 when a
// command fails or is killed, 2 on bad arguments. A peak cannot read below
// this program's own resident size (about 4.5 MB): the kernel counts the
// child from its start, before its program replaced this one.
#pragma once

namespace Bench {

int TimePairs(int argc, char** argv);

}  // namespace Bench
