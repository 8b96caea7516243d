# The live streams against their programs run directly: bench/live_bench.py (run by hand, as root, inside
# tests/system/camera_dev.sh with the release binary). Nothing to build.
