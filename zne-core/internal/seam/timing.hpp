#pragma once
// Named long timings of the test seam.
//
//   VYR_TIMINGS  comma-separated "name=milliseconds" pairs that set a named
//                long timing outright, not scaled by VYR_TIME_SCALE, e.g.
//                "vyr.busyHold=3000". A test that must see the inside of one
//                wait keeps it long while every other wait stays short.
#include <chrono>
#include <string_view>

namespace seam {

// The VYR_TIMINGS value of `name` when one is given, else `production`
// scaled like every long wait (seam::scaled).
std::chrono::nanoseconds timing(std::string_view name, std::chrono::nanoseconds production);

}  // namespace seam
