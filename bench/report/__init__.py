"""The report of a run of file_operate_bench, one module per job: runs (loading the rounds and
taking medians of same-round ratios), writes, threads, steps, setups, fio and spread (the tables
of each part of the suite), used by tools/bench_report.py."""
