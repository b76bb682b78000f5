"""scripts/check_floors.py on small trees of its own: which includes break the
written order of floors, and how the check ends."""

import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("PRINTSRV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check_floors.py")

FLOORS = "# Floors\n\n```floors\nboard\ncore\nports\napp\n```\n"


def run(root, *args):
    return subprocess.run([sys.executable, CHECK, "--root", str(root), *args],
                          capture_output=True, text=True, check=False)


def tree(root, files):
    (root / "FLOORS.md").write_text(FLOORS)
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


@pytest.mark.parametrize("path, text, fault", [
    # its own folder and the floors below
    ("ports/a.cpp", '#include "ports/b.h"\n#include "core/c.h"\n#include "board/d.h"\n', None),
    # system headers are no floor's
    ("core/a.cpp", "#include <cstdio>\n#include <openssl/ssl.h>\n", None),
    # a floor above, however the directive is spaced
    ("core/a.cpp", '#include "core/b.h"\n  #  include "ports/c.h"\n',
     'core/a.cpp:2: includes ports/c.h: ports/ stands above core/'),
    ("board/host/x.cpp", '#include "app/y.h"\n',
     "board/host/x.cpp:1: includes app/y.h: app/ stands above board/"),
    # a header named without its folder is its own folder's
    ("core/a.cpp", '#include "b.h"\n', None),
    # a subfolder stands on its folder's floor
    ("ports/usb/a.cpp", '#include "b.h"\n#include "ports/c.h"\n#include "core/d/e.h"\n', None),
    ("core/d/a.cpp", '#include "ports/usb/b.h"\n',
     "core/d/a.cpp:1: includes ports/usb/b.h: ports/ stands above core/"),
    # data/ stands beside: its tables include any floor but app/, and none includes them
    ("data/t.cpp", '#include "ports/p.h"\n', None),
    ("data/t.cpp", '#include "app/a.h"\n', "data/t.cpp:1: includes app/a.h: a table file"),
    ("ports/p.cpp", '#include "data/t.h"\n', "ports/p.cpp:1: includes data/t.h: nothing may include data/"),
    # a folder must be given its floor first
    ("extra/e.cpp", "int e;\n", "extra/e.cpp: folder extra/ has no floor"),
    ("core/a.cpp", '#include "extra/e.h"\n', "core/a.cpp:1: includes extra/e.h: extra/ has no floor"),
])
def test_an_include_breaks_the_order_only_upward(tmp_path, path, text, fault):
    tree(tmp_path, {path: text})
    r = run(tmp_path)
    if fault is None:
        assert r.returncode == 0, r.stdout
        assert "every include follows" in r.stdout
    else:
        assert r.returncode == 1
        assert fault in r.stdout


def test_a_header_of_the_tree_in_angle_brackets_is_checked_too(tmp_path):
    # The source root is on the include path: <ports/c.h> is the tree's own
    # header; <ports/if.h>, which the tree lacks, is a system header that
    # shares a floor's name (as <net/if.h> does).
    tree(tmp_path, {"ports/c.h": "",
                    "core/a.cpp": "#include <ports/if.h>\n#include<ports/c.h>\n"})
    r = run(tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == "core/a.cpp:2: includes ports/c.h: ports/ stands above core/"
    assert "if.h" not in r.stdout


def test_a_path_in_quotes_is_read_beside_the_file_first(tmp_path):
    # As the compiler does: "usb/b.h" from ports/ is ports/usb/b.h, and
    # "../app/c.h" from ports/ is app/c.h; a path not found beside the file is
    # taken from the source root.
    tree(tmp_path, {"ports/usb/b.h": "", "app/c.h": "", "core/ports/d.h": "",
                    "ports/a.cpp": '#include "usb/b.h"\n#include "../app/c.h"\n',
                    "core/e.cpp": '#include "ports/d.h"\n#include "ports/usb/b.h"\n'})
    r = run(tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines()[:2] == [
        "core/e.cpp:2: includes ports/usb/b.h: ports/ stands above core/",
        "ports/a.cpp:2: includes ../app/c.h: app/ stands above ports/"]


def test_report_mode_lists_the_faults_and_passes(tmp_path):
    tree(tmp_path, {"core/a.cpp": '#include "app/b.h"\n#include "ports/c.h"\n'})
    r = run(tmp_path, "--report")
    assert r.returncode == 0
    assert r.stdout.count(" stands above core/") == 2
    assert "2 include(s) break the order" in r.stdout


def test_the_program_follows_its_floors():
    r = run(SOURCE)
    assert r.returncode == 0, r.stdout
