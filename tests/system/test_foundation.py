"""Start-up and shutdown of the real binary: the store, the event-log file, the recordings directory, the
administrator account and its password, and the orderly end on each shutdown signal."""

import os
import pathlib
import shutil
import signal
import sqlite3
import stat
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # deprecated but present in 3.11; it calls the system libcrypt, which knows bcrypt

from harness import ADMIN_PASSWORD

TABLES = {
    "channels", "recordings", "devices", "settings", "smb_queue", "settings_history",
    "channel_schedules", "users", "video_recordings",
}
SAVING = "Получен сигнал завершения, сохраняем состояния каналов..."
ENDING = "Завершаем работу..."
PASSWORD_FILE = "data/initial_admin_password"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def bcrypt_matches(password, hashed):
    return crypt.crypt(password, hashed) == hashed


def count(app, sql):
    with app.db() as conn:
        return conn.execute(sql).fetchone()[0]


def admin_hashes(app):
    with app.db() as conn:
        return conn.execute("SELECT username, role, password_hash FROM users").fetchall()


def store_bytes(workdir):
    data = b""
    for name in os.listdir(workdir / "data"):
        if name.startswith("sonarch.db"):
            data += (workdir / "data" / name).read_bytes()
    return data


def test_first_start_creates_store_files_and_admin(sonarch, workdir):
    app = sonarch()
    assert app.stop() == 0

    db = workdir / "data" / "sonarch.db"
    assert db.is_file()
    assert mode(db) == 0o600
    assert mode(workdir / "data") == 0o755
    assert (workdir / "logs.json").is_file()
    assert (workdir / "recordings").is_dir()

    with app.db() as conn:
        tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")}
        indexes = conn.execute(
            "SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'"
        ).fetchone()[0]
        settings = dict(conn.execute("SELECT key, value FROM settings"))
    assert tables == TABLES
    assert indexes == 3
    # The 35 defaults, and the desired states the shutdown stored for the two default channels.
    states = {k: v for k, v in settings.items() if k.startswith("channel_state_")}
    assert states == {"channel_state_channel1": "false", "channel_state_channel2": "false"}
    assert len(settings) - len(states) == 35
    assert settings["recordings_dir"] == "recordings"

    users = admin_hashes(app)
    assert [(u, r) for u, r, _ in users] == [("admin", "admin")]
    hashed = users[0][2]
    assert hashed.startswith("$2b$10$") and len(hashed) == 60
    assert bcrypt_matches(ADMIN_PASSWORD, hashed)
    assert not bcrypt_matches(ADMIN_PASSWORD + "x", hashed)

    # Password from the environment: no file, and the password in no log.
    assert not (workdir / PASSWORD_FILE).exists()
    assert "Default admin user created" in app.lines()
    for blob in (app.stderr().encode(), (workdir / "logs.json").read_bytes(), store_bytes(workdir)):
        assert ADMIN_PASSWORD.encode() not in blob


def test_second_start_creates_no_account_and_no_history(sonarch, workdir):
    first = sonarch()
    assert first.stop() == 0
    users = admin_hashes(first)
    # Every shutdown stores the channels' desired states again (with their history rows); nothing else.
    not_states = "SELECT count(*) FROM settings_history WHERE NOT (table_name = 'channels' AND field_name = 'state')"
    history = count(first, not_states)

    second = sonarch()
    assert second.stop() == 0
    assert admin_hashes(second) == users
    assert count(second, not_states) == history
    assert count(second, "SELECT count(*) FROM settings WHERE key NOT LIKE 'channel\\_state\\_%' ESCAPE '\\'") == 35
    assert "Default admin user created" not in second.lines()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_shutdown_signal_ends_in_order_with_status_0(sonarch, sig):
    app = sonarch()
    assert app.stop(sig) == 0
    lines = app.lines()
    assert lines.count(SAVING) == 1 and lines.count(ENDING) == 1
    assert lines.index(SAVING) < lines.index(ENDING)
    assert lines.index(ENDING) == len(lines) - 1


def test_second_sigint_during_shutdown_repeats_nothing(sonarch):
    app = sonarch()
    app.send(signal.SIGINT)
    app.send(signal.SIGINT)
    assert app.wait() == 0
    lines = app.lines()
    assert lines.count(SAVING) == 1
    assert lines.count(ENDING) == 1


def test_data_as_plain_file_is_fatal(sonarch, workdir):
    (workdir / "data").write_text("not a directory")
    app = sonarch(ready=False)
    assert app.wait() == 1
    assert any(line.startswith("Failed to initialize database: ") for line in app.lines()), app.stderr()


def test_generated_admin_password_goes_only_to_its_file(sonarch, workdir):
    app = sonarch(env={"SONARCH_ADMIN_PASSWORD": None})
    assert app.stop() == 0

    path = workdir / PASSWORD_FILE
    assert mode(path) == 0o600
    password = path.read_text().strip()
    assert len(password) >= 20
    [(user, _, hashed)] = admin_hashes(app)
    assert user == "admin"
    assert hashed.startswith("$2b$10$")
    assert bcrypt_matches(password, hashed)
    assert f"Initial admin password written to {PASSWORD_FILE}" in app.lines()
    for blob in (app.stderr().encode(), (workdir / "logs.json").read_bytes(), store_bytes(workdir)):
        assert password.encode() not in blob

    # With the account in place a restart neither touches the file nor creates anything.
    again = sonarch(env={"SONARCH_ADMIN_PASSWORD": None})
    assert again.stop() == 0
    assert path.read_text().strip() == password
    assert len(admin_hashes(again)) == 1


def test_existing_password_file_is_kept_and_no_account_is_made(sonarch, workdir):
    # An account-less store beside a password file of an earlier installation: the file is not
    # overwritten, and no account with a password nobody can read is created.
    (workdir / "data").mkdir(mode=0o755)
    (workdir / PASSWORD_FILE).write_text("earlier\n")
    app = sonarch(env={"SONARCH_ADMIN_PASSWORD": ""})
    assert app.stop() == 0
    assert (workdir / PASSWORD_FILE).read_text() == "earlier\n"
    assert admin_hashes(app) == []
    assert any(line.startswith("Error writing initial admin password: ") for line in app.lines())


def test_empty_recordings_dir_is_rewritten(sonarch, workdir):
    first = sonarch()
    assert first.stop() == 0
    with sqlite3.connect(workdir / "data" / "sonarch.db") as conn:
        conn.execute("UPDATE settings SET value = '' WHERE key = 'recordings_dir'")
    shutil.rmtree(workdir / "recordings")  # with the default channels' directories

    second = sonarch()
    assert second.stop() == 0
    with second.db() as conn:
        assert conn.execute("SELECT value FROM settings WHERE key='recordings_dir'").fetchone()[0] == "recordings"
    assert (workdir / "recordings").is_dir()
    assert "Папка для записей: recordings" in second.lines()


def test_recordings_dir_is_created_with_parents_or_is_fatal(sonarch, workdir):
    first = sonarch()
    assert first.stop() == 0
    db = workdir / "data" / "sonarch.db"
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE settings SET value = 'disk/a/b' WHERE key = 'recordings_dir'")
    second = sonarch()
    assert second.stop() == 0
    assert (workdir / "disk" / "a" / "b").is_dir()
    assert mode(workdir / "disk" / "a" / "b") == 0o755
    assert "📁 Папка записей: disk/a/b" in second.lines()

    (workdir / "blocker").write_text("")
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE settings SET value = 'blocker/rec' WHERE key = 'recordings_dir'")
    third = sonarch(ready=False)
    assert third.wait() == 1
    assert any(line == "Не удалось создать папку для записей:mkdir blocker: not a directory" for line in third.lines()), third.stderr()


def test_banner_profile_and_test_timings(sonarch):
    app = sonarch(env={"SONARCH_TEST_TIMINGS": "stateCheckInterval=3000"})
    assert app.stop() == 0
    lines = app.lines()
    arch = os.uname().machine
    expected_arch = {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "arm"}.get(arch, arch)
    assert lines[0] == f"Architecture detected: {expected_arch}"
    assert lines[1].startswith("Optimizations: ARM=")
    start = lines.index("🌐 HTTP сервер запущен на http://localhost:80")
    assert lines[start - 1 : start + 6] == [
        "",
        "🌐 HTTP сервер запущен на http://localhost:80",
        "📝 Логин: admin",
        "📁 Папка записей: recordings",
        "🔄 Проверка состояния каналов: каждые 3 секунд",
        f"🏗️ Архитектура: {expected_arch}",
        "",
    ]


def test_idle_appliance_does_not_load_the_smb_library(sonarch):
    # The uploader is off by default: nothing may have mapped libsmbclient (and all it pulls in).
    app = sonarch()
    maps = pathlib.Path(f"/proc/{app.proc.pid}/maps").read_text()
    assert "libsmbclient" not in maps
