"""Lock-out of an account under parallel wrong passwords, on the real binary."""

import concurrent.futures
import re

from harness import ADMIN_PASSWORD


def test_parallel_wrong_passwords_lock_after_five(make_appliance):
    a = make_appliance()
    admin = a.login()
    assert a.request("POST", "/api/users", {"username": "victim", "password": "Vict-1234"}, cookie=admin).status == 201

    def attempt(i):
        return a.request("POST", "/api/login", {"username": "victim", "password": f"wrong-{i}"})

    with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
        replies = list(pool.map(attempt, range(50)))
    assert all(r.status == 401 for r in replies)
    messages = [r.json()["message"] for r in replies]
    assert messages.count("Invalid username or password") == 5, messages
    assert sum(m.startswith("Account locked. Try again in ") for m in messages) == 45
    # Locked: even the right password is refused without being checked.
    after = a.request("POST", "/api/login", {"username": "victim", "password": "Vict-1234"})
    assert after.status == 401
    assert re.fullmatch(r"Account locked\. Try again in 1[45]m\d+s", after.json()["message"]), after.text
    # The lock is the account's own: the administrator still logs in.
    assert a.request("POST", "/api/login", {"username": "admin", "password": ADMIN_PASSWORD}).status == 200
    a.wait_log("User victim locked until")
