#pragma once
// Descriptors short: every holder of descriptors that can give some back (source files not being
// read, output folders nothing is using) is asked in turn, by one rule: what nothing is using
// goes first, whoever holds it. And a few descriptors held back for the run's own files (its
// root, its log), given up just before those are opened.
#include <cerrno>
#include <cstdint>
#include <functional>

namespace OrvaneMIMEEngineCommon::DescriptorRelief {

// Whether an open failed for want of descriptors.
inline bool ShortOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// A holder's way of giving back descriptors nothing is using: true when it gave any. Called with
// the relief's own lock held, so it never waits on a lock that is held while the relief is asked
// (it tries such a lock, or gives nothing).
using LetGo = std::function<bool()>;
// Enrolls a holder until it is withdrawn (by the returned number; withdrawing waits out a call
// of it under way).
std::uint64_t Enroll(LetGo letGo);
void Withdraw(std::uint64_t holder);

// Asks every holder but `except` to give back what nothing is using: true when any did.
bool LetGoUnused(std::uint64_t except = 0);

// How many a program holds back for its run's own files.
constexpr int kHeldForRun = 2;
// Holds `count` descriptors back, taking again those given up (a few at most; those it cannot
// take now are not held).
void HoldBack(int count);
// Takes again those of them given up, where descriptors are free (none when nothing asked to hold back).
void TakeBack();
// Room for an open of the run's own (its root, its log) that found no descriptor: what nothing is
// using is given back, else the held-back descriptors. True when any was.
bool MakeRoom();

}  // namespace OrvaneMIMEEngineCommon::DescriptorRelief
