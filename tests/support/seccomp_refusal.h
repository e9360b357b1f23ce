#pragma once

#include <string>
#include <vector>

// Makes the kernel answer each of the given system calls with `errno_value`
// for this process and everything it executes, as a sandbox's seccomp
// profile would. Returns "" on success, or "skip: ..." where no filter can
// be installed (an emulator, an unknown processor). For a forked child only.
std::string refuse_system_calls(const std::vector<long>& numbers, int errno_value);

// The system calls that open a path, those that make an epoll instance,
// and the one that makes a timerfd, on this processor.
std::vector<long> path_opening_calls();
std::vector<long> epoll_creating_calls();
std::vector<long> timerfd_creating_calls();
