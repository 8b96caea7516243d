# Resident memory under a wave of 1 MiB request bodies (bench/body_wave.py, run by hand inside
# `unshare --net`); nothing to build.
