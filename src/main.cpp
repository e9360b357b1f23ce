#include "probe.h"

int main(int, char**) {
    return run_probe();
}
