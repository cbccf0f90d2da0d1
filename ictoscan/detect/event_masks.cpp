#include <algorithm>
#include <cstdint>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

BitVector linkSpikes(const BitVector& spikes, int32_t gap) {
    const std::size_t size = spikes.size();
    BitVector mask(size);
    std::size_t previous = spikes.findNextSet(0);
    for (std::size_t next = spikes.findNextSet(previous + 1); next < size; next = spikes.findNextSet(next + 1)) {
        if (next - previous <= static_cast<std::size_t>(gap)) mask.setRun(previous, next);
        previous = next;
    }
    return mask;
}

namespace {

// visit(start, end) for every run [start, end) of the mask that ends before
// the last sample.
template <typename Visit>
void forEachClosedRun(const BitVector& mask, Visit visit) {
    const std::size_t size = mask.size();
    for (std::size_t start = mask.findNextSet(0); start < size;) {
        const std::size_t end = mask.findNextClear(start);
        if (end == size) break;
        visit(start, end);
        start = mask.findNextSet(end);
    }
}

}  // namespace

// A run still open at the last sample may go on beyond the recording.
BitVector keepLongRuns(const BitVector& mask, int32_t minLength) {
    BitVector kept(mask.size());
    forEachClosedRun(mask, [&](std::size_t start, std::size_t end) {
        if (end - start >= static_cast<std::size_t>(minLength)) kept.setRun(start, end - 1);
    });
    return kept;
}

Positions seizureEnds(const BitVector& seizureMask) {
    // Counted first: the list is allocated once, at its size, which keeps the
    // detector's peak memory within its stated bound.
    std::size_t count = 0;
    forEachClosedRun(seizureMask, [&](std::size_t, std::size_t) { ++count; });
    Positions ends;
    ends.reserve(count);
    forEachClosedRun(seizureMask, [&](std::size_t, std::size_t end) { ends.push_back(static_cast<int32_t>(end - 1)); });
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

EventMasks buildEventMasks(const BitVector& spikes, const WorkingLengths& lengths) {
    BitVector discharge = linkSpikes(spikes, lengths.dischargeGap);
    BitVector seizure = keepLongRuns(discharge, lengths.seizureMinLength);
    const BitVector extension = extendSeizures(seizureEnds(seizure), discharge, lengths.extensionReach);
    BitVector statusEpilepticus = keepLongRuns(linkSpikes(spikes, lengths.seGap), lengths.seMinLength);

    // Status epilepticus takes precedence over seizure, seizure over discharge.
    seizure |= extension;
    seizure.clearWhereSet(statusEpilepticus);
    discharge.clearWhereSet(seizure).clearWhereSet(statusEpilepticus);
    return {std::move(seizure), std::move(discharge), std::move(statusEpilepticus)};
}

}  // namespace ictoscan
