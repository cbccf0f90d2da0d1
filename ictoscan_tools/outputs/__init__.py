"""What a scan leaves in its folder: the tables, the summary, the log, the
figures and the report, each written beside its final name and renamed."""
