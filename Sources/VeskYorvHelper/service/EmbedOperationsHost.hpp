#pragma once
#include "passes/EmbedOperations.hpp"

namespace helper {

class ServiceRuntime;

// What the embedding operations use of the runtime: its mode, phase and
// payload root, the short commands' environment (the recorded library's child
// environment with the managed connection's database variables), the pass's
// report and its run controls.
EmbedOperations::Host embedOperationsHost(ServiceRuntime& runtime);

}  // namespace helper
