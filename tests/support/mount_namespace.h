#pragma once

#include <string>

// Moves this process into a mount namespace of its own, with every mount
// private to it: as root directly, otherwise as root of a new user
// namespace. Returns "" on success, or "skip: ..." where this process may
// do neither. For a forked child only: it changes the whole process.
std::string enter_own_mount_namespace();
