"""Firmware images and boot status on the host board: the runner lays out the
flash partitions with the status words a test asks for, and the first
accepted connection of a run confirms the running image."""

import ftplib
import re
import select
import subprocess
import time

import pytest

import fw_image
import runner
from conftest import param_store, wait_until
from test_form_apply import configure
from test_ftp import in_client
from board_client import start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
LOCK = "/flash/firmware.LCK"


def words(board):
    """The status words of both partitions."""
    return tuple(int.from_bytes(board.board_file(f"/dev/mtdblock{i}").read_bytes()[:4], "big")
                 for i in (0, 1))


def connect(board):
    r = board.client_run(["nc", "-z", "-w", "5", BOARD_IP, "80"])
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("start_words, after, line", [
    ((runner.BS_FAIL, runner.BS_BACKUP), (runner.BS_OK, runner.BS_BACKUP),
     r"/dev/mtdblock0 BS_FAIL->BS_OK"),
    ((runner.BS_UPDATE, runner.BS_BACKUP), (runner.BS_UPDATE, runner.BS_BACKUP),
     r"ERROR: BOOT STATUS OF /dev/mtdblock0==a0fffff0 not as EXPECTED"),
    ((runner.BS_ERASED, runner.BS_BACKUP), (runner.BS_ERASED, runner.BS_BACKUP),
     r"ERROR: BOOT STATUS OF /dev/mtdblock0==ffffffff not as EXPECTED"),
    ((runner.BS_OK, runner.BS_OK), (runner.BS_OK, runner.BS_BACKUP),
     r"/dev/mtdblock1 BS_OK->BS_BACKUP"),
    ((runner.BS_BACKUP, runner.BS_OK), (runner.BS_BACKUP, runner.BS_OK), r"SYSTEM_BOOT_OK"),
], ids=["fail-confirmed", "update-still-marked", "erased", "second-becomes-backup",
        "first-is-backup"])
def test_first_connection_confirms_boot_status(make_board, start_words, after, line):
    b = start_board(make_board, ports=(80,), boot_words=start_words)
    assert words(b) == start_words, "nothing changes before a connection"
    connect(b)
    b.wait_for_output(line, timeout=10)
    assert words(b) == after
    # A second connection changes nothing and prints nothing more.
    mark = b.mark()
    b.board_file("/dev/mtdblock0").write_bytes(
        runner.BS_FAIL.to_bytes(4, "big") + b"\xff" * (runner.FLASH_PARTITION_BYTES - 4))
    connect(b)
    time.sleep(0.5)
    assert "SYSTEM_BOOT_OK" not in b.output(since=mark)
    assert words(b)[0] == runner.BS_FAIL
    assert b.board_file("/dev/mtdblock1").stat().st_size == runner.UPDATE_PARTITION_BYTES


def test_missing_second_partition_is_reported(make_board):
    b = start_board(make_board, ports=(80,), boot_words=(runner.BS_FAIL, runner.BS_OK), update_partition=False)
    connect(b)
    b.wait_for_output(r"/dev/mtdblock0 BS_FAIL->BS_OK", timeout=10)
    b.wait_for_output(r"boot status: open /dev/mtdblock1: No such file", timeout=10)
    assert not b.board_file("/dev/mtdblock1").exists()


# --- The automatic fetch -------------------------------------------------------------------

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
HTTP_PORT = 8080  # in the client namespace of the test's own


def fetching_board(make_board, tmp_path, url, server):
    """A board whose store turns the fetch on for url; server(board) starts
    the peer in the client namespace before printsrv starts."""
    b = make_board(board_addr=None, args=["-I", BOARD_IP], max_restarts=0)
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store({
        "dyn_update": "on", "dyn_update_url": url, "dyn_proxy": "off", "dyn_proxy_url": ""}))
    server(b)
    b.start()
    return b


def http_server(directory):
    def start_server(b):
        b.client_popen(["/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind", CLIENT_IP,
                        "--directory", str(directory)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_listening(b, HTTP_PORT)
    return start_server


def wait_listening(b, port):
    wait_until(lambda: f":{port} " in b.client_run(["ss", "-ltn"]).stdout,
               f"a server on port {port}", 20)


def expect_written(b, image):
    assert b.wait_for_exit(timeout=60) == 2
    out = b.output()
    assert "check_sys ok Prj:300 HwV:0x10 Version:1.2.3" in out
    assert re.search(rf"LBPS_TYPE_INITRAMFS dt:\d+ written to:/dev/mtdblock1 size:{len(image)} ",
                     out)
    assert "LBPS_TYPE_INITRAMFS write BootStatus /dev/mtdblock1 = BS_UPDATE (0xa0fffff0)" in out
    part = b.board_file("/dev/mtdblock1").read_bytes()
    assert len(part) == runner.UPDATE_PARTITION_BYTES
    assert part[:4] == runner.BS_UPDATE.to_bytes(4, "big")
    assert part[4:4 + len(image)] == image
    assert part[4 + len(image):].count(0) == len(part) - 4 - len(image), "the rest unchanged"
    assert not b.board_file(LOCK).exists()


def expect_untouched(b):
    part = b.board_file("/dev/mtdblock1").read_bytes()
    assert part[:4] == runner.BS_BACKUP.to_bytes(4, "big")
    assert part[4:].count(0) == len(part) - 4
    assert not b.board_file(LOCK).exists()


def test_good_image_fetched_over_http(make_board, tmp_path):
    image = fw_image.build(fw_image.payload_bytes(300000))
    (tmp_path / "fw.bin").write_bytes(image)
    b = fetching_board(make_board, tmp_path, f"http://{CLIENT_IP}:{HTTP_PORT}/fw.bin",
                       http_server(tmp_path))
    expect_written(b, image)


@pytest.mark.parametrize("name, line", [
    ("missing.bin", r"update: HTTP reply refused: HTTP/1.0 404"),
    ("running.bin", r"update: the image on the server runs already"),
])
def test_fetch_endings_write_nothing(make_board, tmp_path, name, line):
    running = fw_image.build(fw_image.payload_bytes(5000), version=fw_image.RUNNING_VERSION)
    (tmp_path / "running.bin").write_bytes(running)
    b = fetching_board(make_board, tmp_path, f"http://{CLIENT_IP}:{HTTP_PORT}/{name}",
                       http_server(tmp_path))
    b.wait_for_output(line, timeout=30)
    time.sleep(1)
    assert b.running, "no restart"
    expect_untouched(b)


# A server that sends its head a few bytes at a time, so that the blank line
# that ends it straddles reads.
TRICKLE_SERVER = r"""
import socket, sys, time
image = open(sys.argv[3], "rb").read()
head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
c, _ = s.accept()
c.recv(4096)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for i in range(0, len(head), 3):
    c.sendall(head[i:i + 3])
    time.sleep(0.02)
c.sendall(image)
c.close()
"""


def test_head_trickled_in_pieces_still_delivers_the_image(make_board, tmp_path):
    image = fw_image.build(fw_image.payload_bytes(70000, seed=7))
    (tmp_path / "fw.bin").write_bytes(image)
    script = tmp_path / "trickle.py"
    script.write_text(TRICKLE_SERVER)

    def start_server(b):
        b.client_popen(["/usr/bin/python3", str(script), CLIENT_IP, str(HTTP_PORT),
                        str(tmp_path / "fw.bin")])
        wait_listening(b, HTTP_PORT)

    b = fetching_board(make_board, tmp_path, f"http://{CLIENT_IP}:{HTTP_PORT}/fw.bin",
                       start_server)
    expect_written(b, image)


PROXY_PORT = 8888
FTP_PORT = 2121


def test_good_image_fetched_through_tinyproxy(make_board, tmp_path):
    image = fw_image.build(fw_image.payload_bytes(200000, seed=3))
    www = tmp_path / "www"
    www.mkdir()
    (www / "fw.bin").write_bytes(image)
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"User root\nGroup root\nPort {PROXY_PORT}\nListen {CLIENT_IP}\n"
                    f"Timeout 60\nAllow {BOARD_IP}\nLogFile \"{log}\"\nLogLevel Info\n")

    def start_peers(b):
        # The URL names a host only the proxy can find (the client
        # namespace's own loopback): the board never looks it up.
        b.client_popen(["/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind", "127.0.0.1",
                        "--directory", str(www)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_listening(b, HTTP_PORT)
        b.client_popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_listening(b, PROXY_PORT)

    b = make_board(board_addr=None, args=["-I", BOARD_IP], max_restarts=0)
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store({
        "dyn_update": "on", "dyn_update_url": f"http://localhost:{HTTP_PORT}/fw.bin",
        "dyn_proxy": "on", "dyn_proxy_url": f"http://{CLIENT_IP}:{PROXY_PORT}"}))
    start_peers(b)
    b.start()
    expect_written(b, image)
    assert f"GET http://localhost:{HTTP_PORT}/fw.bin" in log.read_text()


def test_good_image_fetched_from_vsftpd_whose_pasv_names_another_host(make_board, tmp_path):
    image = fw_image.build(fw_image.payload_bytes(150000, seed=5))
    pub = tmp_path / "pub"
    pub.mkdir(mode=0o755)
    pub.chmod(0o755)
    (pub / "fw.bin").write_bytes(image)
    (pub / "fw.bin").chmod(0o644)
    empty = tmp_path / "empty"
    empty.mkdir(mode=0o755)
    empty.chmod(0o755)
    log = tmp_path / "vsftpd.log"
    conf = tmp_path / "vsftpd.conf"
    conf.write_text("\n".join([
        "listen=YES", "listen_ipv6=NO", f"listen_address={CLIENT_IP}", f"listen_port={FTP_PORT}",
        "background=NO", "anonymous_enable=YES", f"anon_root={pub}", "local_enable=NO",
        "write_enable=NO", "seccomp_sandbox=NO", f"secure_chroot_dir={empty}",
        "pasv_enable=YES", "pasv_min_port=30000", "pasv_max_port=30010",
        # The passive reply names another host: the data connection still
        # goes to the control connection's peer.
        "pasv_address=203.0.113.1",
        "xferlog_enable=YES", f"vsftpd_log_file={log}", "log_ftp_protocol=YES", ""]))

    def start_server(b):
        b.client_popen(["vsftpd", str(conf)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_listening(b, FTP_PORT)

    b = fetching_board(make_board, tmp_path, f"ftp://{CLIENT_IP}:{FTP_PORT}/fw.bin",
                       start_server)
    expect_written(b, image)
    text = log.read_text()
    assert "USER anonymous" in text and "RETR fw.bin" in text, text[-2000:]
    assert 'anon password "PS-HOST@printsrv.invalid"' in text, text[-2000:]


# --- FTP "binfile" ----------------------------------------------------------------------------

def upload(b, path):
    r = b.client_run(["curl", "-sS", "-v", "--max-time", "60", "-T", str(path),
                      f"ftp://{BOARD_IP}/binfile"], timeout=90)
    return r.stderr


def test_refused_images_over_ftp_leave_partition_and_layer_free(make_board, tmp_path):
    b = start_board(make_board, ports=(80,), max_restarts=0)
    before = b.board_file("/dev/mtdblock1").read_bytes()
    payload = fw_image.payload_bytes(40000, seed=9)
    good = fw_image.build(payload)
    flipped = bytearray(good)
    flipped[128 + 12345] ^= 0x10
    cases = {
        "another project": fw_image.build(payload, project=301),
        "another hardware version": fw_image.build(payload, hw=0x20),
        "bad magic": fw_image.build(payload, magic=b"XBDF"),
        "bad type": fw_image.build(payload, kind=b"JFFS"),
        "payload bit flipped": bytes(flipped),
        "length 0": fw_image.build(b"", length=0),
        "length beyond the partition": fw_image.build(
            payload, length=runner.UPDATE_PARTITION_BYTES - 4 - 128 + 1),
        "cut short": good[:20000],
    }
    for name, image in cases.items():
        path = tmp_path / "image.bin"
        path.write_bytes(image)
        out = upload(b, path)
        assert "< 550 Invalid download file." in out, (name, out)
        assert b.board_file("/dev/mtdblock1").read_bytes() == before, name
        assert not b.board_file(LOCK).exists(), name
    out = b.output()
    assert "incompatible software prj:300 hw:0x10" in out
    assert "image refused: cut short after 20000 of 40128 bytes" in out
    # The layer is free: a parameter file is stored, and the restart it asks
    # for after the session takes the layer and ends the run with 1.
    params = tmp_path / "params.txt"
    params.write_text("sys_name = after-refusals\n")
    r = b.client_run(["curl", "-sS", "--max-time", "30", "-T", str(params),
                      f"ftp://{BOARD_IP}/parameters"], timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"after-refusals" in b.board_file("/etc/params.dat").read_bytes()
    assert b.wait_for_exit(timeout=20) == 1


def test_ftp_image_is_taken_while_its_sender_holds_the_connection_and_a_second_is_turned_away(
        make_board, tmp_path):
    b = start_board(make_board, ports=(80,), max_restarts=0)
    image = fw_image.build(fw_image.payload_bytes(500000, seed=11))
    other = tmp_path / "other.bin"
    other.write_bytes(fw_image.build(fw_image.payload_bytes(60000, seed=12)))

    def begin():
        ftp = ftplib.FTP(timeout=30)
        ftp.connect(BOARD_IP, 21)
        ftp.login()
        ftp.voidcmd("TYPE I")
        return ftp, ftp.transfercmd("STOR binfile")

    ftp, data = in_client(b, begin)
    try:
        data.sendall(image[:200000])
        b.wait_for_output(r"check_sys ok Prj:300 HwV:0x10 Version:1\.2\.3", timeout=10)
        # A second image while the first is received: an update runs (9).
        assert "< 451 Flash programming error. Error Code 9." in upload(b, other)
        # The rest of the image, and the data connection stays open: the
        # image ends where its header says, and the reply comes at once.
        data.sendall(image[200000:])
        assert ftp.getresp().startswith("226 BIOS download done, please quit.")
    finally:
        data.close()
        ftp.close()
    expect_written(b, image)


def test_missing_partition_fails_the_write_and_frees_the_layer(make_board, tmp_path):
    b = start_board(make_board, ports=(80,), max_restarts=0, update_partition=False)
    path = tmp_path / "image.bin"
    path.write_bytes(fw_image.build(fw_image.payload_bytes(30000)))
    for _ in range(2):
        mark = b.mark()
        assert "226 BIOS download done, please quit." in upload(b, path)
        b.wait_for_output(r"LBPS_TYPE_INITRAMFS open /dev/mtdblock1: No such file", since=mark,
                          timeout=10)
        wait_until(lambda: not b.board_file(LOCK).exists(), "the layer's release", 10)
    assert not b.board_file("/dev/mtdblock1").exists()
    assert b.board_file("/dev/mtdblock0").read_bytes()[:4] == runner.BS_OK.to_bytes(4, "big")
    time.sleep(3)
    assert b.running, "a failed write restarts nothing"


def test_a_held_image_upload_is_dropped_at_its_bound_and_a_form_meanwhile_is_not_stored(
        make_board, tmp_path):
    """An image whose header claims the whole partition, of which a sender
    trickles a byte a second, holds the storage layer until the upload's
    bound (shortened here to 6 s): a form meanwhile is answered with an
    error page, and once the upload is dropped a form is stored."""
    b = start_board(make_board, ports=(80,), max_restarts=0, env={"PRINTSRV_IMAGE_UPLOAD_SECONDS": "6"})
    image = fw_image.build(b"", length=runner.UPDATE_PARTITION_BYTES - 4 - 128)

    def begin():
        ftp = ftplib.FTP(timeout=30)
        ftp.connect(BOARD_IP, 21)
        ftp.login()
        ftp.voidcmd("TYPE I")
        return ftp, ftp.transfercmd("STOR binfile")

    ftp, data = in_client(b, begin)
    try:
        data.sendall(image)
        b.wait_for_output(r"check_sys ok Prj:300", timeout=10)
        began = time.monotonic()
        status, body = configure(b, "sys_contact=while-held")
        assert status == 503 and "A firmware image is being received" in body, (status, body)
        assert b"while-held" not in b.board_file("/etc/params.dat").read_bytes()
        # The trickle keeps the data connection alive, not the upload.
        while not select.select([ftp.sock], [], [], 1)[0]:
            assert time.monotonic() - began < 30, "the upload was not dropped"
            data.sendall(b"\0")
        with pytest.raises(ftplib.error_perm, match=r"^550 Invalid download file\."):
            ftp.getresp()
        # Not before the bound (a loaded machine can only lengthen this); the
        # board's own line below says the bound dropped it.
        assert time.monotonic() - began >= 4
    finally:
        data.close()
        ftp.close()
    b.wait_for_output(r"image upload not ended within 6 s: dropped")
    status, _ = configure(b, "sys_contact=after-the-drop")
    assert status == 200
    assert b"after-the-drop" in b.board_file("/etc/params.dat").read_bytes()
    assert b.wait_for_exit(timeout=20) == 1  # the form's restart
