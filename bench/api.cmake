# The archive listing against a floor that lists, stats, reads each WAV header and writes the same JSON; the download
# rate against its budget. Driven by bench/api_bench.py (run by hand inside `unshare --net`).
add_executable(api_listing_floor ${CMAKE_CURRENT_LIST_DIR}/api_listing_floor.cpp)
