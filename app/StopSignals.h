#pragma once
// SIGINT, SIGTERM and SIGHUP ask a conversion to stop as its Cancel does: the
// item being written is finished, the log gets its totals, the status says
// cancelled. Neither a signal before the front end is ready nor one after the
// run has ended may kill the process or change its outcome.
#include <atomic>

namespace OrvaneConverter {

// The program's first step: the three signals are held back (blocked for
// this thread and every thread it starts) until InstallInterruptFlag.
void HoldStopSignals();

// The three signals leave a note that TakeInterrupt reads; each also sets
// *cancel, when given, for work the main thread does itself, and writes 1
// (eight bytes) to wakeFd, an eventfd the main thread sleeps on, when it is
// not -1. Signals held back meanwhile arrive now. A second Ctrl-C ends the
// program.
void InstallInterruptFlag(int wakeFd = -1, std::atomic<bool>* cancel = nullptr);
// Ends what InstallInterruptFlag began. In a program that held the signals
// they are ignored from now on; otherwise they do what they did before.
void UninstallInterruptFlag();
// Whether a signal came since the last call.
bool TakeInterrupt();

}  // namespace OrvaneConverter
