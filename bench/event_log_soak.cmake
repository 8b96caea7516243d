# Resident memory while event-log entries keep coming under a small bound (bench/event_log_soak.py, run
# by hand inside `unshare --net`); nothing to build.
