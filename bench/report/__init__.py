"""The report of a run of file_operate_bench, one module per job: runs (loading the rounds and
taking medians of same-round ratios), writes, threads, steps, setups, fio and spread (the tables
of each part of the suite), words (the sentences about them, from the tables alone) and page (a
page's copies of a stored run, made anew); bench_report.py beside this package runs them."""
