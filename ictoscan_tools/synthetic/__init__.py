"""Synthetic recordings with known events, in both file layouts, and the
score of a scan against what was planted."""
