"""Batches of recordings scanned on Dask's distributed scheduler: discovery
of the recordings, their folder names, the tasks, the manifest that lets a
later run resume, the progress lines, the batch's tables, the cluster, and
the run that ties them together (``run_batch``)."""

from .cluster import BatchError, ClusterLost, connect, task_memory
from .discovery import find_recordings, is_hdf5
from .manifest import MANIFEST
from .naming import folder_names
from .runner import BatchOutcome, run_batch
from .tables import ELECTRODES_CSV, EVENTS_CSV, FAILURES_CSV, INDEX, KIND_COLUMNS, NETWORK_EVENTS_CSV, RECORDINGS_CSV
from .tasks import TASK_THREADS, electrode_groups

__all__ = [
    "BatchError", "BatchOutcome", "ClusterLost", "ELECTRODES_CSV", "EVENTS_CSV", "FAILURES_CSV", "INDEX", "KIND_COLUMNS", "MANIFEST",
    "NETWORK_EVENTS_CSV", "RECORDINGS_CSV", "TASK_THREADS", "connect", "electrode_groups", "find_recordings",
    "folder_names", "is_hdf5", "run_batch", "task_memory",
]
