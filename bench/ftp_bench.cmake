# The FTP server against vsftpd (RETR throughput, LIST time): bench/ftp_bench.sh, run by hand with a
# Release binary, e.g. `cmake --build build-release --target sonarch && bench/ftp_bench.sh`.
# Nothing to build here; the target only runs the script with this tree's binary.
add_custom_target(ftp_bench
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/ftp_bench.sh $<TARGET_FILE:sonarch>
  USES_TERMINAL)
