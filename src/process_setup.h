#pragma once

// Gets the process ready for the probe, before it runs. On Windows there is
// nothing to do. On Linux, a write that cannot be done is made to fail as
// it would on Windows instead of raising a signal, a closed stdout or
// stderr is held so that no mutex can take its slot, and the process offers
// itself first to the kernel's out-of-memory killer.
void prepare_process();
