import math

import numpy as np
import pytest

import spikeloom
from spikeloom import Spikeloom

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
PROPERTIES = ["n_std_dev", "distance", "slope_threshold", "sampling_rate", "baseline_window", "snr_threshold"]


# ---------------------------------------------------------------- helpers


def trace(n, samples):
    """n zeros with the given {position: value} samples set."""
    x = np.zeros(n)
    for position, value in samples.items():
        x[position] = value
    return x


def plateau_then_peak(x, step_at, peak_at, level, peak):
    """A step to `level` at step_at held up to the peak: step_at is the steepest step before it."""
    x[step_at:peak_at] = level
    x[peak_at] = peak
    return x


def analyser(times, **fields):
    """An analyser with a permissive gate and a one-sigma threshold unless told otherwise."""
    instance = Spikeloom(times, n_std_dev=fields.pop("n_std_dev", 1))
    instance.snr_threshold = 0.0
    for name, value in fields.items():
        setattr(instance, name, value)
    return instance


def positions(x, **fields):
    """Peak and max-slope positions found over the whole trace, with times = positions."""
    times = np.arange(len(x), dtype=float)
    result = analyser(times, **fields).analyze_signal(x, -math.inf, math.inf)
    peak_times, peak_values, slope_times, slope_values = result
    np.testing.assert_array_equal(peak_values, x[peak_times.astype(int)])
    np.testing.assert_array_equal(slope_values, x[slope_times.astype(int)])
    return peak_times.tolist(), slope_times.tolist()


def assert_empty(result):
    assert len(result) == 4
    for array in result:
        assert array.dtype == np.float64 and array.shape == (0,)


# ------------------------------------------------- constructor and properties


def test_defaults_from_time_array_alone():
    instance = Spikeloom(np.arange(3.0))
    values = {name: getattr(instance, name) for name in PROPERTIES}
    assert values == {"n_std_dev": 3.0, "distance": 50, "slope_threshold": 2.0,
                      "sampling_rate": 100.0, "baseline_window": 10, "snr_threshold": 35.0}
    assert [type(values[name]) for name in PROPERTIES] == [float, int, float, float, int, float]


def test_arguments_by_position_and_keyword_agree():
    by_position = Spikeloom([0.0], 2.5, 7, 1.5, 40.0)
    by_keyword = Spikeloom(sampling_rate=40.0, slope_threshold=1.5, distance=7, n_std_dev=2.5, time_vector=[0.0])
    for instance in (by_position, by_keyword):
        assert [getattr(instance, name) for name in PROPERTIES] == [2.5, 7, 1.5, 40.0, 4, 35.0]


def test_members_registered_in_order_without_docstrings():
    assert spikeloom.__doc__ is None
    members = [name for name in vars(Spikeloom) if not name.startswith("_")]
    assert members == ["analyze_signal", "find_baseline"] + PROPERTIES
    assert all(getattr(Spikeloom, name).__doc__ in (None, "") for name in PROPERTIES)


@pytest.mark.parametrize("sampling_rate, window", [
    (100, 10), (25, 2), (9.99, 0), (-15, -1), (1000.0, 100),
    # Outside the 32-bit range or NaN: saturated, never undefined.
    (21474836480.0, INT32_MAX), (1e300, INT32_MAX), (math.inf, INT32_MAX),
    (21474836470.0, INT32_MAX), (-21474836480.0, INT32_MIN), (-21474836490.0, INT32_MIN), (-1e300, INT32_MIN),
    (-math.inf, INT32_MIN), (math.nan, 0),
])
def test_baseline_window_is_a_tenth_of_the_rate_truncated(sampling_rate, window):
    assert Spikeloom([0.0], sampling_rate=sampling_rate).baseline_window == window


def test_changing_sampling_rate_keeps_baseline_window():
    instance = Spikeloom([0.0])
    instance.sampling_rate = 1000.0
    assert (instance.sampling_rate, instance.baseline_window) == (1000.0, 10)


@pytest.mark.parametrize("name, value, stored", [
    ("n_std_dev", 2, 2.0), ("n_std_dev", -0.5, -0.5), ("distance", -3, -3), ("distance", INT32_MAX, INT32_MAX),
    ("slope_threshold", 7.25, 7.25), ("sampling_rate", 5, 5.0), ("baseline_window", INT32_MIN, INT32_MIN),
    ("snr_threshold", math.inf, math.inf),
])
def test_property_stores_converted_value(name, value, stored):
    instance = Spikeloom([0.0])
    setattr(instance, name, value)
    assert getattr(instance, name) == stored and type(getattr(instance, name)) is type(stored)


@pytest.mark.parametrize("call", [
    lambda: Spikeloom([0.0], distance=50.0),
    lambda: Spikeloom([0.0], distance=2**31),
    lambda: Spikeloom([0.0], n_std_dev="3"),
    lambda: Spikeloom(),
    lambda: Spikeloom([0.0], 3, 50, 2, 100, 1),
    lambda: Spikeloom(["a"]),
    lambda: setattr(Spikeloom([0.0]), "distance", 1.0),
    lambda: setattr(Spikeloom([0.0]), "baseline_window", -(2**31) - 1),
], ids=["float distance", "distance beyond int32", "string float", "no arguments", "six arguments",
        "non-numeric times", "float distance setter", "window setter beyond int32"])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


class _TimeArray(np.ndarray):
    pass


@pytest.mark.parametrize("make_times, shared", [
    (lambda base: base, True),
    (lambda base: base.view(_TimeArray), True),
    (lambda base: base[::1], True),
    (lambda base: base.tolist(), False),
    (lambda base: base.astype(np.float32), False),
    (lambda base: base.astype(">f8"), False),
], ids=["float64 ndarray", "ndarray subclass", "view", "list", "float32", "big-endian"])
def test_time_vector_shared_only_when_already_native_float64(make_times, shared):
    base = np.arange(20.0)
    instance = analyser(make_times(base), n_std_dev=1)
    x = trace(20, {10: 5.0})
    assert instance.analyze_signal(x, 0.0, 100.0)[0].tolist() == [10.0]
    base *= 2.0
    assert instance.analyze_signal(x, 0.0, 100.0)[0].tolist() == [20.0 if shared else 10.0]


def test_two_dimensional_times_accepted_until_analysis():
    instance = Spikeloom(np.zeros((2, 3)))
    with pytest.raises(RuntimeError, match="^Number of dimensions must be one$"):
        instance.analyze_signal(np.zeros(6), 0.0, 1.0)


# ---------------------------------------------------------------- find_baseline


@pytest.mark.parametrize("values, middle", [
    ([5.0], 5.0), ([3, 1, 2], 2.0), ([4, 1, 3, 2], 3.0), ([1, 1, 2, 2], 2.0), ([2, 2, 2], 2.0),
    ([-1.5, -3.0, 0.0], -1.5), (list(range(1001, 0, -1)), 501.0), ([0.0, -0.0, 7.0], 0.0),
])
def test_find_baseline_returns_upper_middle_element(values, middle):
    result = Spikeloom.find_baseline(values)
    assert result == middle and type(result) is float


@pytest.mark.parametrize("container", [
    tuple, np.array, set, frozenset, lambda v: (x for x in v), lambda v: dict.fromkeys(v).keys(),
    lambda v: map(float, v),
], ids=["tuple", "ndarray", "set", "frozenset", "generator", "dict view", "map"])
def test_find_baseline_accepts_any_numeric_iterable(container):
    assert Spikeloom.find_baseline(container([7, 3, 9, 1])) == 7.0


def test_find_baseline_callable_on_instance_and_leaves_input_unchanged():
    values = [9.0, 1.0, 5.0, 3.0]
    assert Spikeloom([0.0]).find_baseline(values) == 5.0
    assert values == [9.0, 1.0, 5.0, 3.0]


def test_find_baseline_with_nan_returns_an_input_value():
    values = [math.nan, 4.0, 1.0, math.nan, 2.0]
    result = Spikeloom.find_baseline(values)
    assert result in values or math.isnan(result)


@pytest.mark.parametrize("call, error, message", [
    (lambda: Spikeloom.find_baseline([]), ValueError, "^find_baseline needs at least one value$"),
    (lambda: Spikeloom.find_baseline("123"), TypeError, None),
    (lambda: Spikeloom.find_baseline(b"123"), TypeError, None),
    (lambda: Spikeloom.find_baseline(5.0), TypeError, None),
    (lambda: Spikeloom.find_baseline([1.0, "a"]), TypeError, None),
    (lambda: Spikeloom.find_baseline(values=[1.0]), TypeError, None),
], ids=["empty", "str", "bytes", "number", "non-numeric item", "keyword"])
def test_find_baseline_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---------------------------------------------------------------- analyze_signal


def test_worked_example():
    times = np.arange(16) * 0.5
    values = np.array([0, 0, 0, 1, 0, 2, 8, 3, 0, 0, 0, -1, -7, -2, 0, 0], dtype=float)
    instance = Spikeloom(times, n_std_dev=1, distance=3)
    instance.baseline_window = 4
    result = instance.analyze_signal(values, 0.0, 100.0)
    assert type(result) is tuple and len(result) == 4
    assert all(array.dtype == np.float64 and array.ndim == 1 for array in result)
    assert [array.tolist() for array in result] == [[3.0, 6.0], [8.0, -7.0], [2.5, 5.5], [2.0, -1.0]]


# Windows over times 0.00, 0.01, ... 1.99 with maxima at 1, 48, 51, 198 and a minimum at 98.
WINDOW_TRACE = trace(200, {1: 5.0, 48: 5.0, 51: 5.0, 98: -5.0, 198: 5.0})


@pytest.mark.parametrize("start, end, peaks", [
    (0.5, 1.0, [0.51, 0.98]),
    (0.51, 0.99, []),  # 0.51 and 0.98 sit on the window's edges
    (-1.0, 10.0, [0.01, 0.48, 0.51, 0.98, 1.98]),
    (math.nan, 1.0, [0.01, 0.48, 0.51, 0.98]),
    (0.5, 0.5, []),
    (5.0, 6.0, []),
    (0.505, 0.501, []),  # end before start, no sample time between them
    (0.49, 0.51, []),  # two samples
    (0.49, 0.50, []),  # one sample
], ids=["half open", "edges", "whole trace", "nan start", "start equals end", "beyond last",
        "reversed without samples", "two samples", "one sample"])
def test_window_holds_samples_from_start_up_to_end(start, end, peaks):
    times = np.arange(200) / 100
    result = analyser(times, distance=1).analyze_signal(WINDOW_TRACE, start, end)
    assert result[0].tolist() == peaks
    if not peaks:
        assert_empty(result)


def _offset_with_noise():
    rng = np.random.default_rng(7)
    x = 100.0 + 0.01 * rng.standard_normal(1000)
    x[500] = 105.0
    return x


@pytest.mark.parametrize("x, snr_threshold, peaks", [
    (_offset_with_noise(), 35.0, []),
    (_offset_with_noise(), 0.0, [500.0]),
    # E = 13, middle element 1, n = 5: the ratio is exactly 2.6.
    (np.array([1.0, 1.0, 3.0, 1.0, 1.0]), 2.6, [2.0]),
    (np.array([1.0, 1.0, 3.0, 1.0, 1.0]), np.nextafter(2.6, 3.0), []),
    (np.zeros(50), 35.0, []),
    (trace(50, {20: 5.0, 30: math.nan}), 0.0, []),
    (trace(50, {20: 5.0, 30: math.inf}), 0.0, []),
], ids=["offset rejected", "offset with gate off", "ratio equal to threshold", "ratio just below",
        "all zero", "nan in window", "inf in window"])
def test_power_ratio_gate(x, snr_threshold, peaks):
    times = np.arange(len(x), dtype=float)
    instance = Spikeloom(times, n_std_dev=3 if len(x) > 5 else 1)
    instance.snr_threshold = snr_threshold
    result = instance.analyze_signal(x, -1.0, 1e9)
    assert result[0].tolist() == peaks
    if not peaks:
        assert_empty(result)


GREEDY = {100: 5.0, 130: 9.0, 150: 5.0}
SLOPES_10_40_70 = plateau_then_peak(plateau_then_peak(plateau_then_peak(
    np.zeros(100), 10, 15, 2.0, 9.0), 40, 45, -2.0, -9.0), 70, 75, 2.0, 9.0)
SHARED_STEP = plateau_then_peak(np.zeros(60), 20, 25, 5.0, 9.0)
SHARED_STEP[26] = -9.0
LOOK_BACK = plateau_then_peak(np.zeros(60), 20, 30, 5.0, 20.0)
LOOK_BACK[20] = 4.0  # the step into 20 is larger than the one into 21 but lies outside w = 10
FROM_START = plateau_then_peak(np.zeros(60), 5, 30, 3.0, 9.0)
STEP_TIE = trace(30, {11: 0.5, 12: 1.25, 13: 2.0, 14: 2.25, 15: 9.0})
# Maxima at 10 and 30, a minimum at 20, each after a ramp: with a look-back of
# 10 the steepest steps are into 9 (size 2), 11 and 21 (size 9, off the
# previous peak); one of 4 sees only the ramps, one of 1 no step at all.
RAMPS = trace(40, {7: 1.0, 8: 2.0, 9: 4.0, 10: 9.0, 17: -1.0, 18: -2.0, 19: -4.0, 20: -9.0,
                   27: 1.0, 28: 2.0, 29: 4.0, 30: 9.0})


@pytest.mark.parametrize("x, fields, peaks, slopes", [
    (trace(200, GREEDY), {"distance": 50}, [100, 150], []),
    (trace(200, GREEDY), {"distance": 0}, [100, 130, 150], []),
    (trace(200, {**GREEDY, 60: -5.0, 170: -5.0}), {"distance": -1}, [60, 100], []),
    (trace(200, {**GREEDY, 60: -5.0, 170: -5.0}), {"distance": INT32_MAX}, [60, 100], []),
    (trace(200, {120: 9.0, 125: -9.0}), {"distance": 50}, [120, 125], [121]),
    (trace(200, {50: 9.0, 51: 9.0, 100: 9.0}), {"distance": 1}, [100], []),
    # n_std_dev 0 puts the maxima threshold at the mean, 1.0: the maxima equal to it are no peaks.
    (np.array([0.0, 1.0, 0.0, 1.0, 0.0, 4.0]), {"n_std_dev": 0, "distance": 1}, [2, 4], [1, 3]),
    (LOOK_BACK, {"baseline_window": 10}, [30], [21]),
    (LOOK_BACK, {"baseline_window": 1}, [30], []),
    (LOOK_BACK, {"baseline_window": 0}, [30], []),
    (trace(20, {1: 3.0, 2: 3.5, 3: 4.0, 4: 9.0}), {"baseline_window": 10}, [4], [1]),
    (STEP_TIE, {"baseline_window": 10}, [15], [13]),
    (trace(60, {30: 9.0}), {"baseline_window": 10}, [30], []),
    (FROM_START, {"baseline_window": 10}, [30], []),
    (FROM_START, {"baseline_window": -1}, [30], [5]),
    (FROM_START, {"baseline_window": INT32_MIN}, [30], [5]),
    (FROM_START, {"baseline_window": INT32_MAX}, [30], [5]),
    (SLOPES_10_40_70, {"distance": 50}, [15, 45, 75], [10]),
    (SLOPES_10_40_70, {"distance": 30}, [15, 45, 75], [10, 40, 70]),
    (SLOPES_10_40_70, {"distance": -1}, [15, 45], [10]),
    (SLOPES_10_40_70, {"distance": INT32_MAX}, [15, 45], [10]),
    (SHARED_STEP, {"distance": 3}, [25, 26], [20]),
    (SHARED_STEP, {"distance": 0}, [25, 26], [20, 20]),
    (RAMPS, {"distance": 0}, [10, 20, 30], [9, 11, 21]),
    (RAMPS, {"distance": INT32_MAX}, [10, 20], [9]),
    (RAMPS, {"distance": -1}, [10, 20], [9]),
    (RAMPS, {"distance": INT32_MIN}, [10, 20], [9]),
    (RAMPS, {"baseline_window": 4, "distance": 0}, [10, 20, 30], [9, 19, 29]),
    (RAMPS, {"baseline_window": -1, "distance": 0}, [10, 20, 30], [9, 11, 21]),
    (RAMPS, {"baseline_window": INT32_MIN, "distance": 0}, [10, 20, 30], [9, 11, 21]),
    (RAMPS, {"baseline_window": INT32_MAX, "distance": 0}, [10, 20, 30], [9, 11, 21]),
    (RAMPS, {"baseline_window": 1, "distance": 0}, [10, 20, 30], []),
], ids=["greedy spacing", "zero distance", "negative distance", "huge distance", "max and min close",
        "flat top", "equal to threshold", "look-back w=10", "look-back w=1", "look-back w=0",
        "look-back clipped at start", "latest of tied steps", "flat look-back", "step before look-back",
        "negative w searches from start", "w=INT32_MIN", "w=INT32_MAX", "slope spacing vs predecessor",
        "slope spacing met", "slope negative distance", "slope huge distance", "shared step dropped",
        "shared step kept", "ramps, distance 0", "ramps, distance INT32_MAX", "ramps, distance -1",
        "ramps, distance INT32_MIN", "ramps, w=4", "ramps, w=-1", "ramps, w=INT32_MIN", "ramps, w=INT32_MAX",
        "ramps, w=1"])
def test_peaks_and_max_slope_points(x, fields, peaks, slopes):
    assert positions(x, **fields) == (peaks, slopes)


def test_slope_point_recovered_before_its_predecessor_is_retained():
    # Times need not ascend: the third point's time lies before every other,
    # so its recovered position wraps below the previous one's and passes d = 50.
    times = np.arange(100, dtype=float)
    times[70] = -1.0
    instance = analyser(times, distance=50)
    result = instance.analyze_signal(SLOPES_10_40_70, -math.inf, math.inf)
    assert result[2].tolist() == [10.0, -1.0]
    assert result[3].tolist() == [2.0, 2.0]


def _unaligned(x):
    buffer = bytearray(x.nbytes + 1)
    view = np.frombuffer(buffer, dtype=np.float64, count=len(x), offset=1)
    view[:] = x
    return view


@pytest.mark.parametrize("layout", [
    lambda x: x[::-1].copy()[::-1],
    lambda x: np.repeat(x, 2)[::2],
    _unaligned,
    lambda x: x.astype(">f8"),
    lambda x: x.tolist(),
    lambda x: x.astype(np.float32),
    lambda x: np.stack([x, -x], axis=1)[:, 0],
    lambda x: np.concatenate([x, [0.0]])[::-1][1:][::-1],
], ids=["reversed view", "strided view", "unaligned", "big-endian", "list", "float32", "column of a 2-D array",
        "negative stride and offset"])
def test_any_signal_layout_reads_element_i_as_sample_i(layout):
    x = SLOPES_10_40_70
    expected = positions(x, distance=30)
    times = np.arange(len(x), dtype=float)
    result = analyser(layout(times), distance=30).analyze_signal(layout(x), -1.0, 1e9)
    assert (result[0].tolist(), result[2].tolist()) == expected


def test_call_leaves_arrays_and_fields_alone():
    x = SLOPES_10_40_70.copy()
    times = np.arange(len(x), dtype=float)
    instance = analyser(times, distance=30)
    fields = [getattr(instance, name) for name in PROPERTIES]
    result = instance.analyze_signal(x, -1.0, 1e9)
    np.testing.assert_array_equal(x, SLOPES_10_40_70)
    np.testing.assert_array_equal(times, np.arange(len(x), dtype=float))
    assert [getattr(instance, name) for name in PROPERTIES] == fields
    for array in result:
        assert not np.shares_memory(array, x) and not np.shares_memory(array, times)
        array[:] = -1.0
    assert [a.tolist() for a in instance.analyze_signal(x, -1.0, 1e9)] == [
        [15.0, 45.0, 75.0], [9.0, -9.0, 9.0], [10.0, 40.0, 70.0], [2.0, -2.0, 2.0]]


@pytest.mark.parametrize("times, signal, args, error, message", [
    (np.zeros((2, 3)), np.zeros(6), (0.0, 1.0), RuntimeError, "^Number of dimensions must be one$"),
    (5.0, np.zeros(1), (0.0, 1.0), RuntimeError, "^Number of dimensions must be one$"),
    (np.arange(6.0), np.zeros((2, 3)), (0.0, 1.0), RuntimeError, "^Number of dimensions must be one$"),
    (np.zeros((2, 3)), np.zeros(7), (0.0, 1.0), RuntimeError, "^Number of dimensions must be one$"),
    (np.arange(6.0), np.float64(1.0), (0.0, 1.0), RuntimeError, "^Number of dimensions must be one$"),
    (np.arange(6.0), np.zeros(7), (0.0, 1.0), RuntimeError, "^Input shapes must match$"),
    (np.arange(6.0), np.zeros(5), (0.0, 1.0), RuntimeError, "^Input shapes must match$"),
    (np.arange(6.0), np.zeros(7), (4.0, 1.0), RuntimeError, "^Input shapes must match$"),
    (np.arange(6.0), np.zeros(6), (4.0, 1.0), ValueError, "^vector too long$"),
    (np.arange(6.0), ["a"] * 6, (0.0, 1.0), TypeError, None),
    (np.arange(6.0), np.zeros(6), ("0", 1.0), TypeError, None),
    (np.arange(6.0), np.zeros(6), (0.0,), TypeError, None),
], ids=["2-D times", "0-D times", "2-D signal", "dimensions checked first", "0-D signal", "signal one longer",
        "signal one shorter",
        "shapes checked before window", "end before start", "non-numeric signal", "string bound",
        "missing bound"])
def test_analyze_signal_errors(times, signal, args, error, message):
    with pytest.raises(error, match=message):
        Spikeloom(times).analyze_signal(signal, *args)


@pytest.mark.parametrize("kwargs", [{"signal": np.zeros(3)}, {"start": 0.0}, {"end": 1.0}, {"arg0": np.zeros(3)}])
def test_analyze_signal_arguments_have_no_keywords(kwargs):
    args = (np.zeros(3), 0.0, 1.0)[:3 - len(kwargs)]
    with pytest.raises(TypeError):
        Spikeloom(np.arange(3.0)).analyze_signal(*args, **kwargs)
