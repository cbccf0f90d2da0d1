"""Batches of recordings scanned on Dask's distributed scheduler."""

from .runner import *  # noqa: F401,F403
