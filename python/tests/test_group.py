"""A machine-wide server for a group, through the library from Python: the server runs as user A
with --group G; a program of user B, a member, connects with no setting, writes, reads a frame
of a pseudo-terminal and sees the server in the statistics; one of user C, outside the group,
is told which group to join. The users are made-up ids that setpriv takes on: needs root."""

from __future__ import annotations

import os
import pty
import pwd
import grp
import shutil
import stat
import subprocess
import sys
import tempfile
import tty
from pathlib import Path
from typing import Dict, Iterator

import pytest

from conftest import BIN, LONG, PYTHON_DIR, Output, child_environment, wait_until

GROUP, USER_A, USER_B, USER_C = 47410, 47411, 47412, 47413

B_PROGRAM = """
import sys, quorvel
with quorvel.Client() as client:
    port = client.connect(sys.argv[1], 9600)
    port.write(b"\\x02\\x30")
    print("connected", flush=True)
    frame = port.read(20.0)
    print("frame", bytes(frame).hex() if frame else None, flush=True)
    print("pid", quorvel.statistics()["server"]["pid"], flush=True)
"""

C_PROGRAM = """
import quorvel
print(quorvel.server_running())
try:
    quorvel.Client()
except quorvel.NoServer as error:
    print(error)
"""


@pytest.fixture
def readable() -> Iterator[Dict[str, str]]:
    """The server, the library and the package copied where every user may read them: the
    tree under test may sit in a folder that only root may enter (/root). Gives the server's
    path and the environment of the users' Python programs."""
    folder = Path(tempfile.mkdtemp(prefix="quorvel-group-"))
    try:
        shutil.copytree(PYTHON_DIR / "quorvel", folder / "quorvel",
                        ignore=shutil.ignore_patterns("__pycache__"))
        library = Path(os.path.realpath(os.environ["QUORVEL_CLIENT_LIBRARY"]))
        shutil.copy(library, folder / library.name)
        shutil.copy(BIN / "quorvel-server", folder / "quorvel-server")
        for path in [folder, *folder.rglob("*")]:
            extra = stat.S_IRGRP | stat.S_IROTH
            if path.is_dir() or os.access(path, os.X_OK):
                extra |= stat.S_IXGRP | stat.S_IXOTH
            path.chmod(path.stat().st_mode | extra)
        env = child_environment()
        env["PYTHONPATH"] = str(folder)
        env["QUORVEL_CLIENT_LIBRARY"] = str(folder / library.name)
        yield {"server": str(folder / "quorvel-server"), **env}
    finally:
        shutil.rmtree(folder)


def as_user(uid: int, groups: str, command: list) -> list:
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}",
            f"--groups={groups}" if groups else "--clear-groups", "--"] + command


def _unused(uid: int) -> bool:
    try:
        pwd.getpwuid(uid)
        return False
    except KeyError:
        return True


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to run processes as other users")
def test_members_reach_the_groups_server_and_others_are_told_which_group_to_join(readable):
    server_path = readable.pop("server")
    for uid in (USER_A, USER_B, USER_C):
        assert _unused(uid), f"user id {uid} is taken"
    with pytest.raises(KeyError):
        grp.getgrgid(GROUP)
    master, slave = pty.openpty()
    tty.setraw(master)
    device = os.ttyname(slave)
    os.close(slave)
    os.chown(device, USER_A, -1)
    server = subprocess.Popen(
        as_user(USER_A, str(GROUP), [server_path, "--group", str(GROUP)]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    server_output = Output(server.stdout)
    try:
        wait_until(lambda: any("Server is running." in line for line in server_output.snapshot()),
                   what="the group's server")
        member = subprocess.Popen(
            as_user(USER_B, str(GROUP), [sys.executable, "-c", B_PROGRAM, device]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=readable)
        member_output = Output(member.stdout)
        try:
            wait_until(lambda: "connected" in member_output.snapshot(), what="the member's connect")
        except AssertionError:
            member.kill()
            member.wait()
            raise AssertionError(f"the member said {member_output.snapshot()}") from None
        received = b""
        while len(received) < 2:
            received += os.read(master, 2 - len(received))
        assert received == b"\x02\x30"
        os.write(master, b"\x03\x41\x42")
        assert member.wait(LONG) == 0, member_output.snapshot()
        lines = member_output.snapshot()
        assert "frame 034142" in lines
        assert f"pid {server.pid}" in lines

        outsider = subprocess.run(
            as_user(USER_C, "", [sys.executable, "-c", C_PROGRAM]), capture_output=True,
            text=True, env=readable, timeout=LONG)
        said = outsider.stdout.splitlines()
        assert said[0] == "False"
        assert said[1].endswith(
            f"; a machine-wide server for the group {GROUP} is running: ask to be added to the "
            f"group {GROUP} (sudo adduser {USER_C} {GROUP}) and log in again"), said
    finally:
        server.stdin.write("q")
        server.stdin.close()
        server.wait(LONG)
        os.close(master)
    assert server.returncode == 0, server_output.snapshot()
