"""The supplicant library's build: without Debian's source tree the build
stops at once and names the script that fetches it."""

import os
import subprocess

SOURCE = os.environ.get("PRINTSRV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


def test_configure_without_the_source_names_the_script(tmp_path):
    missing = tmp_path / "no-source"
    missing.mkdir()
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", str(tmp_path / "build"), "-G", "Ninja",
                        "-DPRINTSRV_TESTS=OFF", f"-DPRINTSRV_SUPPLICANT_SOURCE={missing}"],
                       capture_output=True, text=True, check=False, timeout=120)
    assert r.returncode != 0
    assert "scripts/install-deps.sh" in r.stderr
    assert str(missing) in r.stderr
    assert not (tmp_path / "build" / "build.ninja").exists()


def test_build_script_without_the_source_names_the_script(tmp_path):
    r = subprocess.run([os.path.join(SOURCE, "board", "wpa", "build.sh"), str(tmp_path / "none"),
                        str(tmp_path / "work"), str(tmp_path / "lib.a"), "1", "/usr/include",
                        "cc", "ar", "-O2"],
                       capture_output=True, text=True, check=False, timeout=60)
    assert r.returncode == 1
    assert "scripts/install-deps.sh" in r.stderr
    assert not (tmp_path / "work").exists()
