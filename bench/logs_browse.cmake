# The event-log reply against nginx serving the same bytes, and the directory browser against a floor
# that only scans, lstats and writes the same JSON. Driven by bench/logs_browse_bench.sh (run by hand).
add_executable(browse_floor ${CMAKE_CURRENT_LIST_DIR}/browse_floor.cpp)
