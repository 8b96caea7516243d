# System administration: POST /api/network/ip/static against the same tool runs from a shell, and the
# listing endpoints while a large NTFS format runs. Driven by bench/admin_bench.py, run by hand inside the
# administration suites' namespaces (tests/system/admin_namespace.sh); nothing to build.
