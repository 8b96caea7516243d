# The WireGuard start through the endpoint against the same commands from a shell, run by hand:
# bench/wireguard_start.py (it makes its own namespaces and a wireguard-go peer). Nothing to build.
