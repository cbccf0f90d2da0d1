"""Hostile input: damaged and odd recordings, unusable values and directories,
and extreme traces and parameters for spikeloom.

Every case runs in a child interpreter, so that a crash, an abort by a
sanitizer or a hang is reported as the failure of that one case instead of
ending the whole run. The child prints one JSON line with the outcome: the
Python exception, or a summary of the value returned. Each case then checks
that outcome and what was written to standard error."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from conftest import converted
from ictoscan_tools.synthetic import layout

OUTCOME_MARK = "HOSTILE-OUTCOME "
# A guard against hangs only; every case normally ends within seconds.
HANG_GUARD_SECONDS = 600

CHILD = r"""
import json, math, sys
import numpy as np
import ictoscan
from spikeloom import Spikeloom

def analysis(times, signal, start=-math.inf, end=math.inf, **fields):
    # Permissive gate and a one-sigma threshold unless a case says otherwise.
    instance = Spikeloom(times, n_std_dev=fields.pop("n_std_dev", 1))
    instance.snr_threshold = fields.pop("snr_threshold", 0.0)
    for name, value in fields.items():
        setattr(instance, name, value)
    return instance.analyze_signal(signal, start, end)

def described(value):
    if isinstance(value, ictoscan.ChannelDetectionResult):
        r = value.result
        return {"position": [value.Row, value.Col],
                "signal": value.signal if len(value.signal) <= 1000 else None,
                "length": len(value.signal),
                "finite": bool(np.isfinite(value.signal).all()),
                "intervals": [len(r.SzTimes), len(r.DischargeTimes), len(r.SETimes)]}
    if isinstance(value, np.ndarray):
        return {"dtype": str(value.dtype), "values": value.tolist()}
    if isinstance(value, (list, tuple)):
        return [described(v) for v in value]
    return value

def numeric(value):
    return isinstance(value, list) and all(isinstance(v, (int, float)) for v in value)

# Lists of numbers arrive as float64 arrays, the form every trace case starts from.
names = {k: np.asarray(v, dtype=np.float64) if numeric(v) else v for k, v in json.loads(sys.argv[1]).items()}
names.update(np=np, math=math, ictoscan=ictoscan, Spikeloom=Spikeloom, analysis=analysis)
try:
    outcome = {"value": described(eval(sys.argv[2], names))}
except Exception as error:
    outcome = {"error": type(error).__name__, "message": str(error)}
# The interpreter must still work after the call.
assert Spikeloom.find_baseline([3.0, 1.0, 2.0]) == 2.0
sys.stdout.flush()
print("\n" + MARK + json.dumps(outcome), flush=True)
""".replace("MARK", repr(OUTCOME_MARK))


class Outcome:
    """What the child reported, and its standard error."""

    def __init__(self, reported: dict, stderr: str):
        self.value = reported.get("value")
        self.error = reported.get("error")
        self.message = reported.get("message")
        self.stderr = stderr


def run_isolated(call: str, **names) -> Outcome:
    """Runs `call` (a Python expression) in a child interpreter with `names`
    (JSON values) bound. Fails the test when the child did not end normally."""
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(names), call],
        capture_output=True, text=True, errors="replace", timeout=HANG_GUARD_SECONDS)
    assert completed.returncode == 0, (
        f"child ended with {completed.returncode}:\n{completed.stderr[-4000:]}")
    for sanitizer_report in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
        assert sanitizer_report not in completed.stderr, completed.stderr[-4000:]
    reported = completed.stdout.rsplit(OUTCOME_MARK, 1)[-1]
    return Outcome(json.loads(reported), completed.stderr)


# ---------------------------------------------------------------- recordings

SAMPLING_RATE = 1000.0
# 30 frames of 2 channels: too short for any event, so every result is empty.
COUNTS = (np.arange(60).reshape(30, 2) % 11 - 5).astype(np.int16)
PROCESS = "ictoscan.processAllChannels(path, True, out)"


def recording(make_recording, counts=COUNTS, change=None, **options):
    """Writes a recording and applies change(h5py file) to it."""
    options.setdefault("sampling_rate", SAMPLING_RATE)
    path = make_recording(counts, **options)
    if change:
        with h5py.File(path, "r+") as f:
            change(f)
    return path


def replaced(name, data=None, **create):
    """A change that replaces the object at `name` (absolute path) by a new dataset."""
    def change(f):
        del f[name]
        f.create_dataset(name, data=data, **create)
    return change


def deleted(name):
    def change(f):
        del f[name]
    return change


def with_attribute(name, value):
    def change(f):
        f.attrs[name] = value
    return change


def variable(name):
    return f"{layout.VARS}/{name}"


# ---- expectations: each takes (outcome, case directories) ----

def fails(error, message):
    def expect(outcome, dirs):
        assert (outcome.error, outcome.message) == (error, message)
        assert outcome.stderr.endswith(f"Error in processAllChannels: {message}\n")
    return expect


def loads(*checks):
    def expect(outcome, dirs):
        assert outcome.error is None, f"{outcome.error}: {outcome.message}\n{outcome.stderr}"
        for check in checks:
            check(outcome.value, outcome.stderr, dirs)
    return expect


def channels_of(counts=COUNTS, positions=None, calibration=layout.DEFAULT_CALIBRATION):
    """Each channel as loaded and centred, its position in table order, and no event."""
    counts = np.asarray(counts)
    positions = positions or [(0, k) for k in range(counts.shape[1])]

    def check(channels, stderr, dirs):
        positions_are(positions)(channels, stderr, dirs)
        for k, channel in enumerate(channels):
            assert channel["signal"] == converted(counts[:, k], calibration).tolist()
            assert channel["intervals"] == [0, 0, 0]
    return check


def legacy_channels(bit_depth):
    """The legacy conversion ((count * step) + offset) / 1e6, centred."""
    v = dict(layout.DEFAULT_LEGACY)
    with np.errstate(over="ignore"):
        levels = np.ldexp(1.0, int(bit_depth))  # infinite for absurd depths, making the step 0
    step = ((v["MaxVolt"] - v["MinVolt"]) / levels) * v["SignalInversion"]

    def check(channels, stderr, dirs):
        for k, channel in enumerate(channels):
            values = (COUNTS[:, k] * step + v["MinVolt"] * v["SignalInversion"]) / 1e6
            # Far below the offset's own rounding, as for depths of 64 bits or more, only that rounding is left.
            atol = 16 * abs(np.spacing(values[0]))
            np.testing.assert_allclose(channel["signal"], values - values.mean(), rtol=1e-12, atol=atol)
            assert channel["finite"]
    return check


def no_events(channels, stderr, dirs):
    assert all(c["intervals"] == [0, 0, 0] and c["finite"] for c in channels)


def positions_are(expected):
    def check(channels, stderr, dirs):
        assert [c["position"] for c in channels] == [list(p) for p in expected]
    return check


def lengths(*expected):
    def check(channels, stderr, dirs):
        assert [c["length"] for c in channels] == list(expected)
    return check


def stderr_has(*texts):
    def check(channels, stderr, dirs):
        for text in texts:
            assert text in stderr
    return check


def files_in_out(*names):
    def check(channels, stderr, dirs):
        assert sorted(os.listdir(dirs["out"])) == sorted(names)
    return check


# ---- the files: each builder returns the recording path ----

def truncated_at(fraction):
    def build(make, tmp_path):
        whole = open(recording(make), "rb").read()
        path = tmp_path / f"truncated{fraction}.h5"
        path.write_bytes(whole[: max(1, int(len(whole) * fraction))])
        return str(path)
    return build


def file_holding(content):
    def build(make, tmp_path):
        path = tmp_path / "not-a-recording.h5"
        path.write_bytes(content)
        return str(path)
    return build


def dangling_link(make, tmp_path):
    path = tmp_path / "dangling.h5"
    path.symlink_to(tmp_path / "nowhere.h5")
    return str(path)


def unreadable(make, tmp_path):
    path = recording(make)
    os.chmod(path, 0)
    return path


# How to create a recording variable of a string, compound or array type.
OTHER_TYPES = {
    "string": {"data": np.array([b"1000"])},
    "compound": {"data": np.array([(1000.0,)], dtype=[("value", "<f8")])},
    "array": {"shape": (1,), "dtype": np.dtype(("<f8", (2,)))},
}


def two_dimensional_raw(f):
    del f[layout.RAW]
    f[layout.RAW] = COUNTS


RECORDING_VARIABLES = ("NRecFrames", "SamplingRate", "SignalInversion", "MaxVolt", "MinVolt", "BitDepth")
READ_ERROR = fails("RuntimeError", "Error reading HDF5 file")
UNSUPPORTED = fails("RuntimeError", "Unsupported data type")
LEGACY = {"calibration": None}
GRID_4096 = [(row, col) for row in range(64) for col in range(64)]
FEW_SECONDS_4096 = (np.arange(300 * 4096) % 23 - 11).astype(np.int16).reshape(300, 4096)

FILE_CASES = [
    pytest.param(lambda make, tmp: str(tmp / "missing.h5"), READ_ERROR, id="missing"),
    pytest.param(file_holding(b"not HDF5\n" * 100), READ_ERROR, id="not HDF5"),
    pytest.param(file_holding(b""), READ_ERROR, id="empty file"),
    *(pytest.param(truncated_at(fraction), READ_ERROR, id=f"truncated at {fraction:.0%}")
      for fraction in (0.001, 0.1, 0.5, 0.9, 0.999)),
    pytest.param(lambda make, tmp: str(tmp), READ_ERROR, id="a directory"),
    pytest.param(dangling_link, READ_ERROR, id="dangling link"),
    pytest.param(lambda make, tmp: recording(make) + "/inside.h5", READ_ERROR, id="path through a file"),
    pytest.param(lambda make, tmp: "", READ_ERROR, id="empty path"),
    # Without permission to read it fails; an administrator reads it like any other.
    pytest.param(unreadable, "unreadable", id="unreadable"),
    pytest.param(lambda make, tmp: recording(make, name="récording ü.h5"), loads(channels_of()),
                 id="non-ASCII file name"),
]

LAYOUT_CASES = [
    *(pytest.param(lambda make, tmp, name=name: recording(make, change=deleted(name)), READ_ERROR,
                   id=f"no {name.rsplit('/', 1)[-1]}")
      for name in (*map(variable, RECORDING_VARIABLES), layout.CHANNEL_TABLE, layout.RAW)),
    *(pytest.param(lambda make, tmp, name=name, kind=kind: recording(
        make, change=replaced(variable(name), **OTHER_TYPES[kind])), UNSUPPORTED, id=f"{kind} {name}")
      for name in RECORDING_VARIABLES for kind in ("string", "compound", "array")),
    pytest.param(lambda make, tmp: recording(make, change=replaced(variable("NRecFrames"), shape=(0,), dtype="<i8")),
                 fails("RuntimeError", "Dataset '/3BRecInfo/3BRecVars/NRecFrames' holds no value"),
                 id="NRecFrames without a value"),
    *(pytest.param(lambda make, tmp, member=member: recording(
        make, change=replaced(layout.CHANNEL_TABLE, np.array([(1,), (2,)], dtype=[(member, "<i4")]))),
        fails("RuntimeError", f"Channel table has no member '{'Row' if member == 'Col' else 'Col'}'"),
        id=f"channel table of {member} only") for member in ("Row", "Col")),
    pytest.param(lambda make, tmp: recording(make, change=replaced(
        layout.CHANNEL_TABLE, np.zeros((2, 1), dtype=layout.CHANNEL_DTYPE))),
        fails("RuntimeError", "Channel table is not one-dimensional"), id="2-D channel table"),
    pytest.param(lambda make, tmp: recording(make, change=replaced(layout.CHANNEL_TABLE, np.array([1, 2]))),
                 READ_ERROR, id="channel table of integers"),
    pytest.param(lambda make, tmp: recording(make, change=replaced(
        layout.CHANNEL_TABLE, np.zeros(0, dtype=layout.CHANNEL_DTYPE))),
        loads(positions_are([]), stderr_has("Warning: Data size mismatch. Expected size: 0, Actual size: 60")),
        id="empty channel table"),
    pytest.param(lambda make, tmp: recording(make, change=replaced(layout.CHANNEL_TABLE, np.array(
        [(2, 1, 7), (4, 3, 7)], dtype=[("Col", "<i8"), ("Row", "u1"), ("Extra", "<f4")]))),
        loads(channels_of(positions=[(1, 2), (3, 4)])), id="channel table reordered, wider, extra member"),
    *(pytest.param(lambda make, tmp, dtype=dtype: recording(
        make, change=replaced(layout.RAW, COUNTS.reshape(-1).astype(dtype))), loads(channels_of()),
        id=f"raw {dtype}") for dtype in ("i1", "<i4", ">i8", "<f4", "<f8")),
    # Counts beyond the 16-bit range saturate in HDF5's conversion.
    pytest.param(lambda make, tmp: recording(make, change=replaced(
        layout.RAW, np.tile([1e10, -1e10, 70000.0, 5.0], 15))),
        loads(channels_of(np.tile([32767, -32768, 32767, 5], 15).reshape(30, 2))), id="raw beyond int16"),
    pytest.param(lambda make, tmp: recording(make, change=two_dimensional_raw),
                 fails("RuntimeError", "Unexpected number of dimensions in raw data"), id="2-D raw"),
    # Only frames present in full are converted.
    pytest.param(lambda make, tmp: recording(make, change=replaced(layout.RAW, COUNTS.reshape(-1)[:59])),
                 loads(channels_of(COUNTS[:29]), stderr_has("Expected size: 60, Actual size: 59")),
                 id="raw shorter than N x F"),
    pytest.param(lambda make, tmp: recording(make, change=replaced(layout.RAW, np.tile(COUNTS.reshape(-1), 3))),
                 loads(channels_of(), stderr_has("Expected size: 60, Actual size: 180")), id="raw longer than N x F"),
    pytest.param(lambda make, tmp: recording(make, change=replaced(layout.RAW, shape=(0,), dtype="<i2")),
                 loads(lengths(0, 0), no_events), id="raw empty"),
]


def rate(value):
    return lambda make, tmp: recording(make, change=replaced(variable("SamplingRate"), np.array([value])))


def frames(value):
    return lambda make, tmp: recording(make, change=replaced(variable("NRecFrames"), np.array([value])))


def bit_depth(value):
    return lambda make, tmp: recording(make, change=replaced(variable("BitDepth"), np.array([value])), **LEGACY)


def calibration(**values):
    return lambda make, tmp: recording(make, calibration={**layout.DEFAULT_CALIBRATION, **values})


NO_FRAMES = fails("RuntimeError", "NRecFrames holds no usable value")
VALUE_CASES = [
    # A rate the detector cannot work with loads every channel and finds nothing.
    *(pytest.param(rate(value), loads(channels_of()), id=f"sampling rate {value}")
      for value in (0.0, -1000.0, math.nan, math.inf, 0.5, 1e12)),
    *(pytest.param(frames(value), NO_FRAMES, id=f"frame count {value}") for value in (-1, math.nan, 1e300)),
    pytest.param(frames(1e15), loads(channels_of(), stderr_has("Expected size: 2000000000000000, Actual size: 60")),
                 id="frame count 1e15 over a small raw dataset"),
    pytest.param(frames(2**62), fails("RuntimeError", "NRecFrames times the channel count exceeds the 64-bit range"),
                 id="frame count times channels beyond 64 bits"),
    *(pytest.param(bit_depth(value), loads(legacy_channels(value)), id=f"bit depth {value}")
      for value in (0, 12, 64)),
    # 2^1e9 levels: a step of 0 would make every trace flat.
    pytest.param(bit_depth(1e9), fails("RuntimeError", "MaxVolt, MinVolt, BitDepth and SignalInversion give no "
                                       "finite, non-zero step and finite offset"), id="bit depth 1e9"),
    pytest.param(bit_depth(math.nan), fails("RuntimeError", "BitDepth holds no usable value"), id="bit depth NaN"),
    pytest.param(calibration(MaxDigitalValue=-2048.0), loads(legacy_channels(12), stderr_has(
        "Error reading attributes: MaxDigitalValue equals MinDigitalValue\nReverting to original conversion method.")),
        id="MaxDigitalValue equal to MinDigitalValue"),
    pytest.param(lambda make, tmp: recording(make, change=with_attribute("MinAnalogValue", "low")),
                 loads(legacy_channels(12), stderr_has("Error reading attributes: Unsupported attribute data type")),
                 id="string calibration attribute"),
    pytest.param(calibration(MaxAnalogValue=math.inf), loads(legacy_channels(12)), id="infinite calibration"),
]

SIZE_CASES = [
    pytest.param(lambda make, tmp: recording(make, FEW_SECONDS_4096, positions=GRID_4096, sampling_rate=100.0),
                 loads(positions_are(GRID_4096), lengths(*[300] * 4096), no_events,
                       files_in_out(*(f"channel_{r}_{c}.txt" for r, c in GRID_4096))),
                 id="4096 channels of 3 s"),
    pytest.param(lambda make, tmp: recording(make, np.tile(COUNTS, (1, 2)), positions=[(1, 1), (2, 2), (1, 1), (2, 2)]),
                 loads(channels_of(np.tile(COUNTS, (1, 2)), [(1, 1), (2, 2), (1, 1), (2, 2)]),
                       files_in_out("channel_1_1.txt", "channel_2_2.txt")),
                 id="repeated positions"),
]


@pytest.mark.parametrize("build, expect", FILE_CASES + LAYOUT_CASES + VALUE_CASES + SIZE_CASES)
def test_hostile_recording(make_recording, tmp_path, build, expect):
    out = tmp_path / "out"
    out.mkdir()
    path = build(make_recording, tmp_path)
    if expect == "unreadable":
        expect = loads(channels_of()) if os.access(path, os.R_OK) else READ_ERROR
    expect(run_isolated(PROCESS, path=path, out=str(out)), {"out": out})


# ---------------------------------------------------------------- directories


def read_only_directory(tmp):
    directory = tmp / "read-only"
    directory.mkdir()
    directory.chmod(0o555)
    return directory


def made_directory(name, suffix=""):
    def make(tmp):
        (tmp / name).mkdir()
        return str(tmp / name) + suffix
    return make


def existing_file(tmp):
    path = tmp / "a-file"
    path.write_text("keep")
    return path


@pytest.mark.parametrize("make_directory, created", [
    pytest.param(lambda tmp: tmp / "missing", False, id="missing"),
    pytest.param(lambda tmp: tmp / "missing" / "deeper", False, id="missing parent"),
    pytest.param(existing_file, False, id="a file"),
    # Administrators write to read-only directories.
    pytest.param(read_only_directory, "if writable", id="not writable"),
    pytest.param(made_directory("ünï cødé ✓"), True, id="non-ASCII"),
    pytest.param(made_directory("trailing", "/"), True, id="trailing separator"),
])
def test_hostile_temp_data_path(make_recording, tmp_path, make_directory, created):
    directory = make_directory(tmp_path)
    if created == "if writable":
        created = os.access(directory, os.W_OK)
    outcome = run_isolated(PROCESS, path=recording(make_recording), out=str(directory))
    loads(channels_of())(outcome, {})
    files = ["channel_0_0.txt", "channel_0_1.txt"]
    if created:
        assert sorted(os.listdir(directory)) == files
    else:
        assert not any(os.path.exists(os.path.join(directory, name)) for name in files)
    if os.path.isfile(directory):
        assert open(directory).read() == "keep"


@pytest.mark.parametrize("call, error, message", [
    ("ictoscan.processAllChannels(None, True, out)", "TypeError", None),
    ("ictoscan.processAllChannels(path, 'yes', out)", "TypeError", None),
    ("ictoscan.processAllChannels(path, True, 5)", "TypeError", None),
    ("ictoscan.processAllChannels(path, True)", "TypeError", None),
    ("ictoscan.processAllChannels(path, True, out, extra=1)", "TypeError", None),
    # Cut at the null character, the paths would name the recording and the directory itself.
    ("ictoscan.processAllChannels(path + '\\0.old', True, out)", "ValueError", "embedded null character in filename"),
    ("ictoscan.processAllChannels(path, True, out + '\\0/elsewhere')", "ValueError",
     "embedded null character in temp_data_path"),
], ids=["path None", "string flag", "number directory", "no directory", "unknown keyword", "null in path",
        "null in directory"])
def test_hostile_arguments(make_recording, tmp_path, call, error, message):
    out = tmp_path / "out"
    out.mkdir()
    outcome = run_isolated(call, path=recording(make_recording), out=str(out))
    assert outcome.error == error
    if message:
        assert outcome.message == message
    assert os.listdir(out) == []


def test_concurrent_calls_share_nothing(make_recording, tmp_path):
    calls = "list(__import__('concurrent.futures').futures.ThreadPoolExecutor(4).map(lambda out: " \
            "ictoscan.processAllChannels(path, True, out), outs))"
    outs = [tmp_path / f"out{k}" for k in range(4)]
    for out in outs:
        out.mkdir()
    outcome = run_isolated(calls, path=recording(make_recording), outs=[str(out) for out in outs])
    for channels in outcome.value:
        loads(channels_of())(Outcome({"value": channels}, outcome.stderr), {})
    for out in outs:
        assert sorted(os.listdir(out)) == ["channel_0_0.txt", "channel_0_1.txt"]


# ---------------------------------------------------------------- spikeloom

# Times = positions; maxima at 10 and 30, a minimum at 20, each after a ramp.
PEAKS = [0.0] * 40
PEAKS[7:11] = [1.0, 2.0, 4.0, 9.0]
PEAKS[17:21] = [-1.0, -2.0, -4.0, -9.0]
PEAKS[27:31] = [1.0, 2.0, 4.0, 9.0]
T40 = "np.arange(40.0)"


def arrays(*expected):
    """The four result arrays, each float64 with these values."""
    def expect(outcome):
        assert outcome.error is None, f"{outcome.error}: {outcome.message}"
        assert [a["dtype"] for a in outcome.value] == ["float64"] * 4
        assert [a["values"] for a in outcome.value] == [list(e) for e in expected]
    return expect


NOTHING = arrays([], [], [], [])


def found_at_positions(times):
    """Times in any order: the peaks and steps are those of the samples'
    positions (the first peak of each polarity, at 10 and 20, and the step
    into 9), each reported with the time its sample carries."""
    return arrays([times[10], times[20]], FIRST_OF_EACH_POLARITY[1], [times[9]], [4.0])


# With the default distance only the first peak of each polarity counts.
FIRST_OF_EACH_POLARITY = ([10.0, 20.0], [9.0, -9.0])

TRACE_CASES = [
    pytest.param("analysis(np.zeros(0), np.zeros(0))", NOTHING, id="empty"),
    pytest.param("analysis(np.zeros(0), np.zeros(0), 0.0, 0.0)", NOTHING, id="empty window of nothing"),
    pytest.param(f"analysis({T40}, x, 5.0, 5.0)", NOTHING, id="start equal to end"),
    pytest.param(f"analysis({T40}, x, 100.0, 200.0)", NOTHING, id="window after the last time"),
    pytest.param(f"analysis({T40}, x, 10.0, 11.0)", NOTHING, id="one-sample window"),
    pytest.param(f"analysis({T40}, x, 9.0, 11.0)", NOTHING, id="two-sample window"),
    pytest.param("analysis(np.zeros(1), np.ones(1))", NOTHING, id="one-sample trace"),
    *(pytest.param(f"analysis({T40}, np.where(np.arange(40) == 15, {bad}, x), snr_threshold=35.0)", NOTHING,
                   id=f"{bad} in the window") for bad in ("math.nan", "math.inf", "-math.inf")),
    pytest.param(f"analysis({T40}, np.full(40, math.inf))", NOTHING, id="all infinite"),
    pytest.param(f"analysis({T40}, x, n_std_dev=math.nan)", NOTHING, id="NaN n_std_dev"),
    pytest.param(f"analysis({T40}, x, math.nan, math.nan)", NOTHING, id="NaN bounds"),
    pytest.param(f"analysis({T40}, x, snr_threshold=math.nan)",
                 arrays(*FIRST_OF_EACH_POLARITY, [9.0], [4.0]), id="NaN snr_threshold lets everything through"),
    pytest.param(f"analysis({T40}, [None] * 40)", NOTHING, id="signal of None, read as NaN"),
    pytest.param(f"analysis({T40}[::-1].copy(), x)", found_at_positions(range(39, -1, -1)),
                 id="descending times, all inputs"),
    pytest.param("analysis(np.random.default_rng(3).permutation(40).astype(float), x)",
                 found_at_positions(np.random.default_rng(3).permutation(40).astype(float).tolist()),
                 id="shuffled times"),
    pytest.param(f"analysis(np.where(np.arange(40) % 7 == 0, math.nan, {T40}), x)",
                 found_at_positions([math.nan if k % 7 == 0 else float(k) for k in range(40)]),
                 id="NaN times"),
    # (Argument errors, layouts, distances, look-back windows, the window a rate gives and find_baseline
    # of nothing: the spikeloom suite's tables.)
]


@pytest.mark.parametrize("call, expect", TRACE_CASES)
def test_hostile_trace(call, expect):
    expect(run_isolated(call, x=PEAKS))
