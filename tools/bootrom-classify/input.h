// bootrom-classify's inputs: each FILE (or standard input) read in chunks of whole lines and
// handed to the runner as tasks, in order; or, for a regular file whose lines need no numbers
// on several threads, handed out as ranges that the workers read themselves.
#pragma once

#include "options.h"
#include "output.h"
#include "pipeline.h"

namespace kiv::classify {

// Reads every input in chunks and runs them through `runner`, in order; stops early when the
// runner stops. `numbered`: each chunk carries the number of its first line. With one thread
// the reading of an input stops where `writer` has the last record the input may give (-q,
// -l, -m).
void readInputs(const Options& options, bool numbered, Runner& runner, const Writer& writer,
                Output& output);

}  // namespace kiv::classify
