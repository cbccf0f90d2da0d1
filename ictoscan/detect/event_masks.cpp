#include <algorithm>
#include <cstdint>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

BitVector linkSpikes(const Positions& spikes, int32_t gap, std::size_t size) {
    BitVector mask(size);
    for (std::size_t j = 0; j + 1 < spikes.size(); ++j)
        if (spikes[j + 1] - spikes[j] <= gap)
            mask.setRun(static_cast<std::size_t>(spikes[j]), static_cast<std::size_t>(spikes[j + 1]));
    return mask;
}

BitVector keepLongRuns(const BitVector& mask, int32_t minLength) {
    const std::size_t size = mask.size();
    BitVector kept(size);
    for (std::size_t start = mask.findNextSet(0); start < size;) {
        const std::size_t end = mask.findNextClear(start);
        // A run still open at the last sample may go on beyond the recording.
        if (end == size) break;
        if (end - start >= static_cast<std::size_t>(minLength)) kept.setRun(start, end - 1);
        start = mask.findNextSet(end);
    }
    return kept;
}

Positions seizureEnds(const BitVector& seizureMask) {
    const std::size_t size = seizureMask.size();
    Positions ends;
    for (std::size_t start = seizureMask.findNextSet(0); start < size;) {
        const std::size_t end = seizureMask.findNextClear(start);
        if (end == size) break;
        ends.push_back(static_cast<int32_t>(end - 1));
        start = seizureMask.findNextSet(end);
    }
    return ends;
}

// Hopping from discharge sample to discharge sample through a run always
// finds the next one at once, so a whole run is crossed in one step. An end
// inside a stretch an earlier end has already covered would repeat that
// walk from there on, so it is skipped; this keeps the extension linear even
// when many seizures follow each other closely.
BitVector extendSeizures(const Positions& ends, const BitVector& dischargeMask, int32_t extensionReach) {
    const auto size = static_cast<int64_t>(dischargeMask.size());
    BitVector extension(dischargeMask.size());
    int64_t covered = -1;  // last position set by the walks so far
    for (const int32_t end : ends) {
        if (end <= covered) continue;
        int64_t pos = end;
        while (pos < size) {
            const int64_t last = std::min(pos + extensionReach - 1, size - 1);
            const auto found = static_cast<int64_t>(dischargeMask.findNextSet(static_cast<std::size_t>(pos)));
            if (found > last) break;
            const auto runEnd = static_cast<int64_t>(dischargeMask.findNextClear(static_cast<std::size_t>(found)));
            extension.setRun(static_cast<std::size_t>(std::max<int64_t>(pos - 1, 0)),
                             static_cast<std::size_t>(runEnd - 1));
            pos = runEnd;
            covered = runEnd - 1;
        }
    }
    return extension;
}

EventMasks buildEventMasks(const Positions& spikes, std::size_t size, const WorkingLengths& lengths) {
    BitVector discharge = linkSpikes(spikes, lengths.dischargeGap, size);
    BitVector seizure = keepLongRuns(discharge, lengths.seizureMinLength);
    const BitVector extension = extendSeizures(seizureEnds(seizure), discharge, lengths.extensionReach);
    BitVector statusEpilepticus = keepLongRuns(linkSpikes(spikes, lengths.seGap, size), lengths.seMinLength);

    // Status epilepticus takes precedence over seizure, seizure over discharge.
    seizure |= extension;
    seizure.clearWhereSet(statusEpilepticus);
    discharge.clearWhereSet(seizure).clearWhereSet(statusEpilepticus);
    return {std::move(seizure), std::move(discharge), std::move(statusEpilepticus)};
}

}  // namespace ictoscan
