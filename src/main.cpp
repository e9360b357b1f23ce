/*
 * Prepares the process first, because the probe's count depends on it.
 */
#include "probe.h"
#include "process_setup.h"

int main(int, char**) {
    prepare_process();
    return run_probe();
}
