// Times and durations as the client's own texts show them.
#pragma once

#include <chrono>
#include <string>

namespace pc {

// A duration in whole seconds ("30 s") when it is one, else in milliseconds ("250 ms").
std::string durationText(std::chrono::milliseconds d);

}  // namespace pc
