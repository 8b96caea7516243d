# WireGuard-to-OpenVPN failover with the real intervals, run by hand: bench/vpn_failover.py (it makes
# its own namespaces, a WireGuard and an OpenVPN peer). Nothing to build.
