"""The store from the command line: made by init alone, waits that end, URLs that are no store."""

from __future__ import annotations

import io
import json
import os
import socket
import stat
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import kuv_store
import pytest
from conftest import Database
from cryptography.fernet import Fernet
from pgserver import Server
from test_cli import IMPORT, PUT, Realm, leftovers
from test_framework import lock_limited, locked

from kuv_secrets import cli

PASSWORD = "S3CRET"


def with_password(url: str) -> str:
    return url.replace("://kuv@", f"://kuv:{PASSWORD}@")  # the test server trusts anyone


def said(result: subprocess.CompletedProcess[bytes]) -> str:
    return (result.stdout + result.stderr).decode()


@pytest.fixture
def bare(tmp_path: Path, database: Database) -> Realm:
    """A realm on each engine whose store nobody has made."""
    return Realm(tmp_path, with_password(database.url), store=False)


class TestInit:
    def test_made_once_then_left_alone(self, bare: Realm, database: Database) -> None:
        old = os.umask(0)
        try:
            made = bare.run("init")
        finally:
            os.umask(old)
        assert (made.returncode, made.stdout.decode()) == (
            0,
            f"created a secret store at {database.url}\n",
        )
        if database.server is None:
            assert stat.S_IMODE(os.stat(database.url).st_mode) == 0o600
        secret_id = bare.run("put", *PUT, stdin=b"v").stdout.decode().strip()
        again = bare.run("init")
        assert (again.returncode, again.stdout.decode()) == (
            0,
            f"a secret store is at {database.url} already; nothing changed\n",
        )
        assert bare.run("get", secret_id).stdout == b"v"
        assert PASSWORD not in said(made) + said(again)

    @pytest.mark.parametrize(
        ("args", "stdin"),
        [
            (["put", *PUT], b"v"),
            (["import", "-", *IMPORT], b"A=v\n"),
            (["get", "x"], b""),
            (["update", "x"], b"v"),
            (["list"], b""),
        ],
    )
    def test_no_other_command_makes_it(
        self, bare: Realm, database: Database, args: list[str], stdin: bytes
    ) -> None:
        result = bare.run(*args, stdin=stdin)
        named = "path" if database.server is None else "URL"
        assert (result.returncode, result.stdout) == (1, b"")
        assert f"{database.url} (the {named} comes from KUV_DATABASE)" in said(result)
        assert "create it with `kuv-secrets init`" in said(result)
        assert PASSWORD not in said(result)
        # A database without the table is no store either: nothing is added to it.
        assert leftovers(bare.root) == [] and not kuv_store.exists(database.url)

    def test_a_missing_database_is_not_for_init(self, pg_server: Server, tmp_path: Path) -> None:
        result = Realm(tmp_path, pg_server.url("nosuch"), store=False).run("init")
        assert result.returncode == 1 and "no such database" in said(result)
        assert "`kuv-secrets init`" not in said(result)

    def test_a_missing_folder_is_named(self, tmp_path: Path) -> None:
        result = Realm(tmp_path, str(tmp_path / "no" / "kuv.sqlite3"), store=False).run("init")
        assert result.returncode == 1 and "no/kuv.sqlite3 (the path" in said(result)
        assert leftovers(tmp_path) == []


MISTYPED = [
    "postgresql:kuv:S3CRET@dbhost",
    "postgresql:/kuv:S3CRET@dbhost/kuv",
    "postgres:kuv:S3CRET@dbhost/kuv",
    "POSTGRESQL://kuv:S3CRET@dbhost/kuv",
    " Postgres://kuv:S3CRET@dbhost/kuv",
    "\tpostgresql:///kuv?password=S3CRET",
    "PostgreSQL:S3CRET",
]


class TestMistypedUrl:
    @pytest.mark.parametrize("value", MISTYPED)
    @pytest.mark.parametrize(
        ("args", "stdin"), [(["init"], b""), (["put", *PUT], b"v"), (["get", "x"], b"")]
    )
    def test_refused_and_never_shown(
        self, tmp_path: Path, value: str, args: list[str], stdin: bytes
    ) -> None:
        result = Realm(tmp_path, store=False).run(*args, stdin=stdin, KUV_DATABASE=value)
        assert (result.returncode, result.stdout) == (1, b"")
        assert "KUV_DATABASE is not a well-formed PostgreSQL URL" in said(result)
        assert PASSWORD not in said(result) and "dbhost" not in said(result)
        assert leftovers(tmp_path) == []

    def test_not_taken_for_a_path_from_another_folder(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        # Joined to the context's folder, the value would no longer start like a URL.
        (tmp_path / "elsewhere").mkdir()
        monkeypatch.chdir(tmp_path / "elsewhere")
        env = {"KUV_DATABASE": MISTYPED[0], "KUV_TOP_SECRET": Fernet.generate_key().decode()}
        err = io.StringIO()
        ctx = cli.Context(io.BytesIO(b"v"), io.BytesIO(), err, env, str(tmp_path))
        assert cli.main(["put", *PUT], ctx) == 1
        assert PASSWORD not in err.getvalue() and leftovers(tmp_path) == ["elsewhere"]


@pytest.fixture
def silent() -> Iterator[int]:
    """The port of a server that takes connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        # Closed, it resets the connections it holds: a wait without end ends, too late.
        timer = threading.Timer(30, listener.close)
        timer.start()
        try:
            yield listener.getsockname()[1]
        finally:
            timer.cancel()


class TestWaits:
    @pytest.mark.parametrize(("query", "default"), [("?connect_timeout=2", 10), ("", 2)])
    def test_a_silent_server_is_given_up(
        self,
        tmp_path: Path,
        silent: int,
        monkeypatch: pytest.MonkeyPatch,
        query: str,
        default: int,
    ) -> None:
        monkeypatch.setattr(kuv_store, "_CONNECT_TIMEOUT", default)
        monkeypatch.delenv("PGCONNECT_TIMEOUT", raising=False)
        url = f"postgresql://kuv@127.0.0.1:{silent}/kuv{query}"
        start = time.monotonic()
        result = Realm(tmp_path, with_password(url), store=False).run("get", "x")
        assert result.returncode == 1 and 1.5 < time.monotonic() - start < 8
        assert f"cannot connect to the secret store at {url} (the URL" in said(result)
        assert "timeout" in said(result) and PASSWORD not in said(result)

    @pytest.mark.parametrize(
        ("args", "stdin"), [(["put", *PUT], b"v"), (["import", "-", *IMPORT], b"A=v\n")]
    )
    def test_a_writer_gives_up_on_a_held_lock(
        self,
        tmp_path: Path,
        database: Database,
        monkeypatch: pytest.MonkeyPatch,
        args: list[str],
        stdin: bytes,
    ) -> None:
        target = lock_limited(database, monkeypatch, 0.5)
        realm = Realm(tmp_path, with_password(target))
        with locked(database):
            start = time.monotonic()
            result = realm.run(*args, stdin=stdin)
            assert result.returncode == 1 and 0.4 < time.monotonic() - start < 10
        waited = "gave up after 0.5 s waiting for another writer to finish with the secret store"
        assert f"{waited} at {target} (the" in said(result) and PASSWORD not in said(result)
        assert json.loads(realm.run("list", "--format", "json").stdout) == []
        # Once the lock is gone the same URL serves: libpq never sees lock_timeout.
        assert realm.run(*args, stdin=stdin).returncode == 0
