#pragma once

// Process set-up of the relay before it serves anything: writes to a closed
// connection must not kill it (SIGPIPE ignored), many parallel connections
// must not run out of descriptors (soft open-file limit raised to the hard
// one), an unhandled exception ends it at once and quietly, and it never
// writes a core file (its memory holds the account's token).
void prepareRelayProcess();

// Hands the heap's free pages back to the system (every thread's arena):
// after a burst of connections has ended, what they used need not stay
// resident.
void releaseFreeMemory();
