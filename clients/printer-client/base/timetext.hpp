// Times and durations as the client's own texts show them.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace pc {

// A duration in whole seconds ("30 s") when it is one, else in milliseconds ("250 ms").
std::string durationText(std::chrono::milliseconds d);

// Bytes of the log's stamp.
inline constexpr size_t stampLength = 20;

// The log's stamp of `t`: "YYYY/MM/DD HH:MM:SS " in the process's local zone, into `out` (20
// bytes, no terminator).
//   out: | YYYY | / | MM | / | DD | ' ' | HH | : | MM | : | SS | ' ' |
//          0-3   4   5-6  7   8-9  10    11-12 13 14-15 16 17-18  19
void formatStamp(std::time_t t, char out[20]);

}  // namespace pc
