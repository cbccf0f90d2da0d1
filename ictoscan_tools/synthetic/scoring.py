"""Planted-versus-detected comparison of a synthetic recording: per
electrode, and per network event."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence

from .. import network
from ..events import Event
from .synth import DETECTABLE_KINDS, PLANE, QUIET, SEIZURE, GroundTruth, PlantedEvent, PlantedNetworkEvent


@dataclass(frozen=True)
class KindScore:
    kind: str
    planted: int
    found: int  # planted events overlapped by a detected interval of the same kind
    detected: int
    matched: int  # detected intervals that overlap a planted event of the same kind

    @property
    def recall(self) -> float | None:
        return self.found / self.planted if self.planted else None

    @property
    def precision(self) -> float | None:
        return self.matched / self.detected if self.detected else None


def overlaps(a_start: float, a_end: float, b_start: float, b_end: float) -> bool:
    """Closed intervals share at least one instant."""
    return a_start <= b_end and b_start <= a_end


def hits(event: Event | PlantedEvent, others: Sequence[Event | PlantedEvent]) -> bool:
    return any(overlaps(event.start_s, event.end_s, o.start_s, o.end_s) for o in others)


def score(truth: GroundTruth, events: Sequence[Event]) -> list[KindScore]:
    """Per detectable kind: recall and precision by interval overlap on the same electrode."""
    scores = []
    for kind in DETECTABLE_KINDS:
        planted = {(c.row, c.col): [e for e in c.events if e.kind == kind] for c in truth.channels}
        detected: dict[tuple[int, int], list[Event]] = {}
        for e in events:
            if e.kind == kind:
                detected.setdefault(e.position, []).append(e)
        scores.append(
            KindScore(
                kind,
                planted=sum(len(p) for p in planted.values()),
                found=sum(hits(p, detected.get(pos, [])) for pos, ps in planted.items() for p in ps),
                detected=sum(len(d) for d in detected.values()),
                matched=sum(hits(d, planted.get(pos, [])) for pos, ds in detected.items() for d in ds),
            )
        )
    return scores


def noisy_quiet_channels(truth: GroundTruth, events: Sequence[Event]) -> list[tuple[int, int]]:
    """Quiet electrodes (nothing planted) that nevertheless report intervals."""
    quiet = {(c.row, c.col) for c in truth.channels if c.role == QUIET}
    return sorted(quiet & {e.position for e in events})


def format_scores(scores: Sequence[KindScore], noisy_quiet: Sequence[tuple[int, int]], n_quiet: int) -> str:
    def ratio(value: float | None) -> str:
        return "-" if value is None else f"{100.0 * value:.0f}%"

    lines = [f"{'kind':<20}{'planted':>8}{'found':>7}{'recall':>8}{'detected':>10}{'matched':>9}{'precision':>11}"]
    for s in scores:
        lines.append(
            f"{s.kind:<20}{s.planted:>8}{s.found:>7}{ratio(s.recall):>8}{s.detected:>10}{s.matched:>9}{ratio(s.precision):>11}"
        )
    lines.append(f"quiet channels reporting events: {len(noisy_quiet)} of {n_quiet}")
    return "\n".join(lines)


def meets_targets(scores: Sequence[KindScore], noisy_quiet: Sequence[tuple[int, int]]) -> bool:
    """Every seizure and status-epilepticus stretch found, at least 90% of
    the discharge trains, and nothing on quiet channels."""
    required = {"seizure": 1.0, "status_epilepticus": 1.0, "discharge": 0.9}
    return not noisy_quiet and all(s.recall is None or s.recall >= required[s.kind] for s in scores)


# --- network events -------------------------------------------------------------

ONSET_TOLERANCE_EL = 1.5  # the onset electrode found lies this close to the planted focus
DIRECTION_TOLERANCE_DEG = 15.0
SPEED_TOLERANCE = 0.2  # relative


@dataclass(frozen=True)
class NetworkScore:
    """How one planted network event was found. Every planted event must be
    found as exactly one network event, and no network event may hold two
    planted ones; a planted seizure must also start within
    ONSET_TOLERANCE_EL of its focus and, for a plane wave over enough
    electrodes to fit one, travel within the direction and speed
    tolerances."""

    number: int  # the planted event's place in truth.network, from 1
    planted: PlantedNetworkEvent
    found: tuple[int, ...]  # the network events holding the planted intervals that were detected
    event: network.NetworkEvent | None  # the one, when there is exactly one
    misses: tuple[str, ...]

    @property
    def passed(self) -> bool:
        return not self.misses

    @property
    def onset_distance(self) -> float | None:
        if self.event is None:
            return None
        return math.dist(self.event.onset_position, self.planted.focus)


def angle_between(a: float, b: float) -> float:
    """The difference of two directions in degrees, 0 to 180."""
    return abs((a - b + 180.0) % 360.0 - 180.0)


def planted_spans(truth: GroundTruth, planted: PlantedNetworkEvent) -> dict[tuple[int, int], PlantedEvent]:
    """Per electrode of the planted network event, its own planted event."""
    spans = {}
    for channel in truth.channels:
        if (channel.row, channel.col) in planted.electrodes:
            for e in channel.events:
                if e.kind == planted.kind and planted.start_s <= e.start_s <= planted.end_s:
                    spans[(channel.row, channel.col)] = e
    return spans


def events_holding(truth: GroundTruth, planted: PlantedNetworkEvent, events: Sequence[Event],
                   analysis: network.NetworkAnalysis) -> tuple[int, ...]:
    """The network events holding a detected interval of the planted event's
    class that overlaps one of its electrodes' planted events."""
    spans = planted_spans(truth, planted)
    wanted = network.CLASS_OF_KIND[planted.kind]
    return tuple(sorted({
        number
        for e, number in zip(events, analysis.interval_events)
        if network.CLASS_OF_KIND[e.kind] == wanted and e.position in spans
        and overlaps(e.start_s, e.end_s, spans[e.position].start_s, spans[e.position].end_s)
    }))


def propagation_misses(planted: PlantedNetworkEvent, found: network.NetworkEvent) -> list[str]:
    misses = []
    distance = math.dist(found.onset_position, planted.focus)
    if distance > ONSET_TOLERANCE_EL:
        misses.append(f"onset {distance:.1f} electrodes from the focus")
    rows, cols = zip(*planted.electrodes)
    if planted.pattern == PLANE and network.fits_a_plane(rows, cols):
        if found.direction_deg is None:
            misses.append("no direction found")
        else:
            if angle_between(found.direction_deg, planted.direction_deg) > DIRECTION_TOLERANCE_DEG:
                misses.append(f"direction off by {angle_between(found.direction_deg, planted.direction_deg):.0f} degrees")
            if abs(found.speed_el_s / planted.speed_el_s - 1.0) > SPEED_TOLERANCE:
                misses.append(f"speed off by {100.0 * abs(found.speed_el_s / planted.speed_el_s - 1.0):.0f}%")
    return misses


def score_network(
    truth: GroundTruth, events: Sequence[Event], analysis: network.NetworkAnalysis
) -> tuple[list[NetworkScore], bool]:
    """Per planted network event (truth.network) how it was found, and
    whether every one passed. events: the detected intervals from which
    analysis was made, in the same order."""
    found = [events_holding(truth, planted, events, analysis) for planted in truth.network]
    holders: dict[int, list[int]] = {}
    for k, numbers in enumerate(found):
        for number in numbers:
            holders.setdefault(number, []).append(k + 1)
    scores = []
    for k, (planted, numbers) in enumerate(zip(truth.network, found)):
        misses = []
        event = analysis.events[numbers[0] - 1] if len(numbers) == 1 else None
        if not numbers:
            misses.append("not found")
        elif len(numbers) > 1:
            misses.append(f"split into {len(numbers)} network events")
        shared = sorted({other for number in numbers for other in holders[number] if other != k + 1})
        if shared:
            misses.append("merged with planted " + ", ".join(f"#{other}" for other in shared))
        if event is not None and planted.kind == SEIZURE:
            misses.extend(propagation_misses(planted, event))
        scores.append(NetworkScore(k + 1, planted, numbers, event, tuple(misses)))
    return scores, all(s.passed for s in scores)


def format_network_scores(scores: Sequence[NetworkScore], link_distance: int) -> str:
    """The table the demo prints: per planted network event, what was planted and what was found."""
    def number(value: float | None, form: str) -> str:
        return "-" if value is None else format(value, form)

    lines = [
        f"planted network events versus network events found (link distance {link_distance}):",
        f"{'#':>3} {'kind':<10}{'pattern':<8}{'start s':>8}  {'focus':<7}{'el':>4}  {'found':<7}{'onset':<7}"
        f"{'off':>5}  {'direction planted/found':>24}  {'speed el/s planted/found':>25}  result",
    ]
    for s in scores:
        p = s.planted
        e = s.event
        direction = f"{number(p.direction_deg, '.1f')} / {number(e and e.direction_deg, '.1f')}"
        speed = f"{p.speed_el_s:.2f} / {number(e and e.speed_el_s, '.2f')}"
        lines.append(
            f"{s.number:>3} {p.kind:<10}{p.pattern:<8}{p.start_s:>8.1f}  {'(%d,%d)' % p.focus:<7}{len(p.electrodes):>4}  "
            f"{', '.join(f'#{n}' for n in s.found) or '-':<7}{'(%d,%d)' % e.onset_position if e else '-':<7}"
            f"{number(s.onset_distance, '.1f'):>5}  {direction:>24}  {speed:>25}  {'; '.join(s.misses) or 'ok'}"
        )
    passed = sum(s.passed for s in scores)
    lines.append(f"network events found as planted: {passed} of {len(scores)}")
    return "\n".join(lines)
