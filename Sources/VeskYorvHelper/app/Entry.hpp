// The helper program's entry: start-up, refusals and the orderly stop.
#pragma once

namespace helper {

// Runs the helper; returns only the exit status of a refusal or of
// --print-app-home / --direct. Once serving, the process ends through a
// signal or the "shutdown" operation.
int helperMain(int argc, char** argv);

}  // namespace helper
