"""Epileptiform event detection over every channel of a multi-electrode-array recording."""

from typing import Iterable, overload

# Interval: [start_s, end_s (inclusive), mean of the 2 s variance track over it].
# Instances come only from processAllChannels; neither class can be constructed.

class DetectionResult:
    @property
    def SzTimes(self) -> list[list[float]]: ...
    @SzTimes.setter
    def SzTimes(self, value: Iterable[Iterable[float]]) -> None: ...
    @property
    def DischargeTimes(self) -> list[list[float]]: ...
    @DischargeTimes.setter
    def DischargeTimes(self, value: Iterable[Iterable[float]]) -> None: ...
    @property
    def SETimes(self) -> list[list[float]]: ...
    @SETimes.setter
    def SETimes(self, value: Iterable[Iterable[float]]) -> None: ...

class ChannelDetectionResult:
    Row: int
    Col: int
    @property
    def signal(self) -> list[float]: ...
    @signal.setter
    def signal(self, value: Iterable[float]) -> None: ...
    result: DetectionResult

@overload
def processAllChannels(filename: str, do_analysis: bool, temp_data_path: str) -> list[ChannelDetectionResult]:
    """Process all channels in the given file"""

@overload
def processAllChannels(filename: str, do_analysis: bool = True, *, temp_data_path: str) -> list[ChannelDetectionResult]:
    """Process all channels in the given file"""
