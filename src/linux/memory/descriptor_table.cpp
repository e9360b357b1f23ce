/*
 * Prices the growth of a descriptor table from slot numbers alone. One function gives the bytes
 * allocated at a slot, another finds the next slot where a growth falls, and the sum over a range
 * walks between such slots.
 */
#include "descriptor_table.h"

namespace {

// A slot costs a pointer, and a bit in each of the open and close-on-exec
// maps, rounded up generously.
constexpr int64_t table_bytes(int64_t slots, int64_t pointer_bytes) {
    return slots * (pointer_bytes + 1);
}

bool is_power_of_two(int slot) {
    return slot > 0 && (slot & (slot - 1)) == 0;
}

int64_t growth_on_64_bit_kernel(int slot) {
    return slot >= 64 && is_power_of_two(slot) ? table_bytes(int64_t{slot} * 2, 8) : 0;
}

int64_t growth_on_32_bit_kernel(int slot) {
    if (slot == 32) {
        return table_bytes(256, 4);
    }
    return slot >= 256 && is_power_of_two(slot) ? table_bytes(int64_t{slot} * 2, 4) : 0;
}

}  // namespace

int64_t table_growth_bytes(int slot) {
    const int64_t on_64_bit = growth_on_64_bit_kernel(slot);
    if (sizeof(void*) == 8) {
        return on_64_bit;
    }
    const int64_t on_32_bit = growth_on_32_bit_kernel(slot);
    return on_64_bit > on_32_bit ? on_64_bit : on_32_bit;
}

int64_t next_table_growth_after(int64_t slot) {
    // Only a 32-bit program has a growth at 32; a 64-bit one goes on to 64.
    if (slot < 32 && table_growth_bytes(32) > 0) {
        return 32;
    }
    int64_t point = 64;
    while (point <= slot) {
        point *= 2;
    }
    return point;
}

int64_t table_growth_between(int first, int last) {
    int64_t total = 0;
    // Starts one below `first` so that `first` itself counts: from 64 to 200 the points are 64 and
    // 128, 1152 + 2304 = 3456 bytes in a 64-bit program.
    for (int64_t point = next_table_growth_after(int64_t{first} - 1); point <= last;
         point = next_table_growth_after(point)) {
        total += table_growth_bytes(static_cast<int>(point));
    }
    return total;
}
