// Memory that runs out on demand, on one thread: the fault a real machine
// makes only when its memory is used up. Linked into the unit programs of the
// platform, the helper and the shell (one object library, YorvFailingAllocations). Every plain `operator new` of this
// program throws std::bad_alloc while a run of failures lasts on the thread
// that calls it; elsewhere, and between runs, it allocates as ever.
#pragma once

namespace testsupport {

// The next `run` allocations of the calling thread fail.
void failAllocationsHere(int run);
// The next `run` allocations fail on the thread that next takes a
// connection (accept4 hands one over), from the moment it is taken.
void failAllocationsAfterNextAccept(int run);
// How many failures of the run under way are still to come (0: none is).
int allocationFailuresLeft();
// The same on the thread that next receives bytes (recvmsg hands some
// over), from the moment they are received: a request a server reads, a
// reply a client reads.
void failAllocationsAfterNextReceive(int run);
// Ends any run, under way or waiting for its accept or receive.
void endAllocationFailures();

}  // namespace testsupport
