# A day of recording, compressed: memory of four recording and uploading channels over a fixed length,
# the status feed's gaps and the status endpoints' answer times at file boundaries. Driven by
# bench/day_soak.py against the Release binary (it makes its own network namespace); nothing to build.
