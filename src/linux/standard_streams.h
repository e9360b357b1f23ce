#pragma once

// A closed stdout or stderr would be the first free descriptor, so a mutex
// could land there and the report be written into it. Each closed one is
// held by a placeholder on which every write fails; where none can be had,
// by the first mutex that lands there, which still takes any write of 8
// bytes or more as a count.
void hold_closed_standard_streams();

// True, once, for a standard stream's slot that was closed at start and
// that no placeholder could hold: whatever the caller has just put there
// stays as that stream's placeholder.
bool claim_unheld_stream_slot(int fd);
