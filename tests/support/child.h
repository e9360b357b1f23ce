#pragma once

#include <functional>
#include <string>

// Runs `body` in a forked child, for checks that change process-wide state
// (resource limits, credentials, the working directory, the descriptor
// table). The body returns an empty string on success or what went wrong;
// the result is that text, or a description of how the child died.
std::string run_in_child(const std::function<std::string()>& body);
