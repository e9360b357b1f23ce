#include "process_setup.h"

// Windows gives a console program what the probe needs: a write that
// cannot be done fails, and a handle never lands on a closed stream.
void prepare_process() {}
