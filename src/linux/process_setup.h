#pragma once

// Done once at start-up, before main: make report writes that cannot
// succeed fail plainly, as they would on Windows, rather than raise a signal
// that ends the process or land in a kernel object that took a closed
// stream's descriptor. Opens nothing that could block or be missing.
void set_up_standard_streams();
