// The scan of recordings too large to hold by channel: every channel's
// detector carries its sums from one block of frames to the next, so the file
// is read three times whole (the channels' means, then the detector's two
// sweeps) and then only where a later step needs samples: the baseline
// windows, the stretches that may hold spikes and the intervals. The number
// of reads does not grow with the recording; each block is read while the
// workers analyse the one before.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ictoscan/engine/memory_plan.hpp"
#include "ictoscan/engine/scan.hpp"
#include "ictoscan/engine/scan_progress.hpp"

namespace ictoscan::engine {

// scanRecording's result, streamed by `plan` (plan.streamed).
std::vector<ChannelEvents> streamRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                           const MemoryPlan& plan, const ProgressHook& hook, bool analyse,
                                           const MeasureOptions& measure);

}  // namespace ictoscan::engine
