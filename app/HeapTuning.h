#pragma once
// How the process's heap is set up for a conversion.

namespace OrvaneConverter {

// Keeps the memory of one message's rendering for the next instead of handing
// it back to the system and faulting it in again for every message, and puts
// the heap on huge pages where the system offers them. Called by main() before
// any thread starts (the arena setting holds only for threads started later).
// `threads`: the conversion threads the run will use (ConversionThreadsAsked).
void TuneMemoryForConversion(unsigned threads = 1);

}  // namespace OrvaneConverter
