"""Peaks and max-slope points of a single trace."""

from typing import Iterable

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[np.float64]

class Spikeloom:
    n_std_dev: float
    distance: int
    slope_threshold: float
    sampling_rate: float
    baseline_window: int
    snr_threshold: float
    def __init__(
        self,
        time_vector: npt.ArrayLike,
        n_std_dev: float = 3,
        distance: int = 50,
        slope_threshold: float = 2,
        sampling_rate: float = 100,
    ) -> None: ...
    def analyze_signal(self, signal: npt.ArrayLike, start: float, end: float, /) -> tuple[_Array, _Array, _Array, _Array]:
        """(peak_times, peak_values, slope_times, slope_values) of the samples with start <= time < end."""
    @staticmethod
    def find_baseline(values: Iterable[float], /) -> float:
        """The middle element (upper middle for an even count)."""
