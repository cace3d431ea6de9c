# An FTP server on 127.0.0.1 for the publish tests and benchmark, run with /usr/bin/python3:
#   ftp_server.py ROOT USER PASSWORD [options]
# Prints "PORT <n>" once it listens. Options, each making the server misbehave in one way:
#   --pasv-elsewhere     refuses EPSV and names 127.0.0.2 (where nothing listens) in its PASV replies, so a
#                        client only gets data through by using the control connection's peer
#   --locked FOLDER      a folder that may not be entered, listed, read or deleted (may come more than once)
#   --no-read FOLDER     a folder whose files may be listed and deleted but not read
#   --login-dir PATH     the login lands in PATH (a path inside ROOT as the server names it, e.g. /home/u)
#   --pwd refuse|relative  PWD is refused, or answered with a path that does not begin with "/"
#   --no-mlsd            MLSD is not offered: listings come from LIST only
#   --drip               data connections send about two bytes a second
#   --rate BYTES         data connections send BYTES a second
#   --endless-tree PATH  every folder at or below PATH holds ten more folders, without end
#   --endless-file NAME  a file named NAME sends zeros for ever when fetched; MLSD gives no sizes, nor LIST
#                        for that file
#   --list-refused       LIST is answered 500 (MLSD still works)
#   --list-dos           LIST answers in the DOS form ("12-17-26  11:09PM  <DIR>  up")
#   --retr-refused NAME  a fetch of a file named NAME is answered 550
#   --retr-cut NAME      a fetch of a file named NAME stops half-way with 426
#   --unlistable PATH    MLSD and LIST of the folder PATH are answered 425
#   --list-hides PATH    MLSD and LIST of the folder PATH succeed but show none of its entries: MLSD sends
#                        nothing and LIST the folder's own line, as a server does for a folder the user may
#                        enter but not read
#   --retr-short NAME    a fetch of a file named NAME sends its first half, then reports success (226)
#   --drip-reply VERB SECONDS  the reply to VERB comes one byte every SECONDS
#   --pasv-dead          passive replies name a port that listens with its queue full, so a data connection
#                        to it is neither taken nor refused
#   --slow-reply VERB SECONDS  the reply to VERB ("*": every command; GREETING: the greeting alone)
#                        comes SECONDS late
#   --rmd-recursive      RMD removes a folder with everything in it, as some servers do
#   --stor-short NAME    a store of a file named NAME keeps its first half, then reports success (226)
#   --mlsd-odd           MLSD facts in another case and order, with unique and perm facts and no size
#   --no-sizes           MLSD gives no size fact and LIST an "x" in its size column
#   --size-refused       SIZE is answered 550
#   --dele-noop          DELE is answered 250 and deletes nothing
#   --close-at VERB N    the N-th VERB command (counted over all sessions) is answered 421 and the control
#                        connection closed
#   --append-after CMD N PATH TEXT   another writer: right after the N-th success of CMD (counted over all
#                        sessions; "RETR:name" counts only that file's fetches) TEXT is appended to ROOT/PATH,
#                        before the client has the reply
#   --replace-after CMD N PATH TEXT  the same, but TEXT replaces the file's content
#   --many PATH N        MLSD and LIST of the folder PATH show N made-up files (and nothing else), with
#                        facts as this server writes them
#   --cwd-ignored NAME COUNTS  the CWDs into an existing folder named NAME whose numbers (counted over all
#                        sessions) are in COUNTS ("1,3") are answered 250 but leave the current folder as it was
#                        (may come more than once)
#   --brief              with --many: the shortest lines a server may write ("type=file;size=1; p0000001")
import itertools
import logging
import os
import re
import shutil
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
rest = sys.argv[4:]


def values(flag):
    return [rest[i + 1] for i, a in enumerate(rest) if a == flag]


def value(flag):
    found = values(flag)
    return found[0] if found else None


pasv_elsewhere = "--pasv-elsewhere" in rest
locked = values("--locked")
no_read = values("--no-read")
login_dir = value("--login-dir")
pwd_mode = value("--pwd")
no_mlsd = "--no-mlsd" in rest
drip = "--drip" in rest
rate = value("--rate")
endless_tree = value("--endless-tree")
endless_file = value("--endless-file")
list_refused = "--list-refused" in rest
list_dos = "--list-dos" in rest
retr_refused = value("--retr-refused")
retr_cut = value("--retr-cut")
unlistable = value("--unlistable")
list_hides = value("--list-hides")
retr_short = value("--retr-short")
drip_verb, drip_seconds = None, 0.0
if "--drip-reply" in rest:
    at = rest.index("--drip-reply")
    drip_verb, drip_seconds = rest[at + 1].upper(), float(rest[at + 2])
rmd_recursive = "--rmd-recursive" in rest
stor_short = value("--stor-short")
mlsd_odd = "--mlsd-odd" in rest
slow_verb, slow_seconds = None, 0.0
if "--slow-reply" in rest:
    at = rest.index("--slow-reply")
    slow_verb, slow_seconds = rest[at + 1].upper(), float(rest[at + 2])
no_sizes = "--no-sizes" in rest
size_refused = "--size-refused" in rest
dele_noop = "--dele-noop" in rest
close_verb, close_at = None, 0
if "--close-at" in rest:
    at = rest.index("--close-at")
    close_verb, close_at = rest[at + 1].upper(), int(rest[at + 2])
writer = None  # (command, name or None, n, path, text, replace)
for flag in ("--append-after", "--replace-after"):
    if flag in rest:
        at = rest.index(flag)
        command, _, name = rest[at + 1].partition(":")
        writer = (command.upper(), name or None, int(rest[at + 2]), os.path.join(root, rest[at + 3]),
                  rest[at + 4].encode("utf-8", "surrogateescape"), flag == "--replace-after")
many_path, many = None, 0
if "--many" in rest:
    at = rest.index("--many")
    many_path, many = rest[at + 1].rstrip("/"), int(rest[at + 2])
brief = "--brief" in rest
ignored_cwds = {rest[i + 1]: [int(n) for n in rest[i + 2].split(",")] for i, a in enumerate(rest) if a == "--cwd-ignored"}
counts = {}  # over all sessions: verb -> commands seen, and the writer's command -> its successes


def made_up_lines(form):
    for i in range(many):
        if brief and form == "MLSD":
            yield b"type=file;size=1; p%07d\r\n" % i
        elif brief:
            yield b"-rw-r--r-- 1 u g 1 Jan  1 12:00 p%07d\r\n" % i
        elif form == "MLSD":
            yield b"type=file;size=%d;modify=20260101120000;perm=radfw;unique=803g%x; photo-%07d.jpg\r\n" % (
                40000 + i % 30000, i, i)
        else:
            yield b"-rw-r--r--   1 web      web         %5d Jan 01 12:00 photo-%07d.jpg\r\n" % (40000 + i % 30000, i)



def dead_port():
    """A port on 127.0.0.1 whose listening queue is full: further connection attempts go unanswered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    dead_port.keep = (listener, fillers)
    return port


pasv_dead = dead_port() if "--pasv-dead" in rest else None

logging.basicConfig(level=logging.CRITICAL)
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
for folder in locked:
    auth.override_perm(user, folder, perm="", recursive=True)
for folder in no_read:
    auth.override_perm(user, folder, perm="eladfmwMT", recursive=True)


class DripDTPHandler(ThrottledDTPHandler):
    write_limit = 2


class SteadyDTPHandler(ThrottledDTPHandler):
    write_limit = int(rate or 0)


def dos_line(path, name):
    st = os.stat(os.path.join(path, name))  # as such servers do: a link shows as what it points at
    size = "<DIR>         " if os.path.isdir(os.path.join(path, name)) else "%14d" % st.st_size
    return ("12-17-26  11:09PM       %s %s\r\n" % (size, name)).encode()


class FirstHalf:
    """A file's first half, then a failure (which the data channel answers with 426), or else its end as
    if that were all of it."""

    def __init__(self, path, then_fail):
        with open(path, "rb") as f:
            data = f.read()
        self.parts = [data[: len(data) // 2]]
        self.then_fail = then_fail

    def more(self):
        if self.parts:
            return self.parts.pop()
        if self.then_fail:
            raise OSError("the disk went away")
        return b""


class Handler(FTPHandler):
    dripping = False

    def push(self, data):
        if not self.dripping:
            return FTPHandler.push(self, data)
        self.dripping = False
        raw = data.encode() if isinstance(data, str) else data
        for i in range(len(raw)):
            self.ioloop.call_later(drip_seconds * (i + 1), FTPHandler.push, self, raw[i:i + 1],
                                   _errback=lambda: None)
        return None

    def handle(self):
        if slow_verb == "GREETING":
            self.ioloop.call_later(slow_seconds, FTPHandler.handle, self, _errback=lambda: None)
        else:
            FTPHandler.handle(self)

    current = (None, None)  # the command being answered and its argument's last part

    def respond(self, resp, logfun=logging.debug):
        if writer and resp.startswith("2") and self.current[0] == writer[0] and writer[1] in (None, self.current[1]):
            key = ("writer",)
            counts[key] = counts.get(key, 0) + 1
            if counts[key] == writer[2]:
                with open(writer[3], "wb" if writer[5] else "ab") as f:
                    f.write(writer[4])
        return FTPHandler.respond(self, resp, logfun)

    def pre_process_command(self, line, cmd, arg):
        self.current = (cmd.upper(), os.path.basename(arg.rstrip("/")) if arg else None)
        if close_verb == cmd.upper():
            counts[close_verb] = counts.get(close_verb, 0) + 1
            if counts[close_verb] == close_at:
                self.respond("421 Service not available, closing control connection.")
                self.close_when_done()
                return
        self.dripping = drip_verb == cmd.upper()
        if slow_verb in ("*", cmd.upper()):
            self.ioloop.call_later(slow_seconds, FTPHandler.pre_process_command, self, line, cmd, arg,
                                   _errback=lambda: None)
        else:
            FTPHandler.pre_process_command(self, line, cmd, arg)

    def _unlistable(self, path):
        return unlistable is not None and self.fs.fs2ftp(path).rstrip("/") == unlistable.rstrip("/")

    def _hides(self, path):
        return list_hides is not None and self.fs.fs2ftp(path).rstrip("/") == list_hides.rstrip("/")

    def _send_lines(self, lines, cmd):
        self.push_dtp_data(BufferedIteratorProducer(iter(lines)), isproducer=True, cmd=cmd)

    def _many(self, path):
        return many_path is not None and self.fs.fs2ftp(path).rstrip("/") == many_path

    def ftp_SIZE(self, path):
        if size_refused:
            self.respond("550 SIZE not allowed here.")
            return None
        return FTPHandler.ftp_SIZE(self, path)

    def ftp_DELE(self, path):
        if dele_noop:
            self.respond("250 File removed.")
            return path
        return FTPHandler.ftp_DELE(self, path)

    def ftp_LIST(self, path):
        if self._many(path):
            self._send_lines(made_up_lines("LIST"), "LIST")
            return path
        if no_sizes:
            unsized = re.compile(rb"^(\S+\s+\S+\s+\S+\s+\S+\s+)\d+")
            lines = self.fs.format_list(path, sorted(os.listdir(path)))
            self._send_lines([unsized.sub(rb"\1x", line, count=1) for line in lines], "LIST")
            return path
        if self._endless(path):
            self._send_lines([("drwxr-xr-x 2 u g 0 Jan  1 12:00 d%d\r\n" % i).encode() for i in range(10)], "LIST")
            return path
        if self._unlistable(path):
            self.respond("425 Can't open data connection.")
            return None
        if self._hides(path):
            # The folder's own line, as "ls -ld" gives it.
            self._send_lines([("drwx-wx--x 2 u g 4096 Jan  1 12:00 %s\r\n" % os.path.basename(path)).encode()],
                             "LIST")
            return path
        if list_refused:
            self.respond("500 LIST not understood.")
            return None
        if list_dos:
            self._send_lines([dos_line(path, n) for n in sorted(os.listdir(path))], "LIST")
            return path
        if endless_file:
            # That file's line without its size column.
            sized = re.compile(rb" \d+ (?=[A-Z][a-z][a-z] .* %s\r\n$)" % re.escape(endless_file.encode()))
            lines = self.fs.format_list(path, sorted(os.listdir(path)))
            self._send_lines([sized.sub(b" ", line, count=1) for line in lines], "LIST")
            return path
        return FTPHandler.ftp_LIST(self, path)

    def ftp_PASV(self, line):
        if pasv_dead:
            self.respond("227 Entering passive mode (127,0,0,1,%d,%d)." % (pasv_dead >> 8, pasv_dead & 255))
        else:
            FTPHandler.ftp_PASV(self, line)

    def ftp_EPSV(self, line):
        if pasv_dead:
            self.respond("229 Entering extended passive mode (|||%d|)." % pasv_dead)
        elif pasv_elsewhere:
            self.respond("502 EPSV not offered here.")
        else:
            FTPHandler.ftp_EPSV(self, line)

    def on_login(self, username):
        if no_sizes:
            self._current_facts = [f for f in self._current_facts if f != "size"]
        if endless_file:
            self._current_facts = [f for f in self._current_facts if f != "size"]
        if login_dir:
            self.fs.cwd = login_dir

    def ftp_PWD(self, line):
        if pwd_mode == "refuse":
            self.respond("550 PWD not allowed here.")
        elif pwd_mode == "relative":
            self.respond('257 "%s" is the current directory.' % self.fs.cwd.lstrip("/"))
        else:
            FTPHandler.ftp_PWD(self, line)

    def _endless(self, path):
        if not endless_tree:
            return False
        ftp = self.fs.fs2ftp(path)
        return ftp == endless_tree or ftp.startswith(endless_tree.rstrip("/") + "/")

    def ftp_CWD(self, path):
        name = os.path.basename(path.rstrip("/"))
        if name in ignored_cwds and os.path.isdir(path):
            counts["CWD " + name] = counts.get("CWD " + name, 0) + 1
            if counts["CWD " + name] in ignored_cwds[name]:
                self.respond('250 "%s" is the current directory.' % self.fs.cwd)
                return path
        if self._endless(path):
            self.fs.cwd = self.fs.fs2ftp(path)
            self.respond('250 "%s" is the current directory.' % self.fs.cwd)
            return path
        return FTPHandler.ftp_CWD(self, path)

    def ftp_MLSD(self, path):
        if self._many(path):
            self._send_lines(made_up_lines("MLSD"), "MLSD")
            return path
        if self._unlistable(path):
            self.respond("425 Can't open data connection.")
            return None
        if no_mlsd:
            self.respond("502 MLSD not implemented.")
            return None
        if self._endless(path):
            self._send_lines([("type=dir;size=0; d%d\r\n" % i).encode() for i in range(10)], "MLSD")
            return path
        if self._hides(path):
            self._send_lines([], "MLSD")
            return path
        if mlsd_odd:
            self._send_lines(self._odd_mlsd_lines(path), "MLSD")
            return path
        return FTPHandler.ftp_MLSD(self, path)

    def ftp_RMD(self, path):
        if rmd_recursive and self.fs.realpath(path) != self.fs.realpath(self.fs.root):
            shutil.rmtree(path, ignore_errors=True)
            self.respond("250 Directory removed.")
        else:
            FTPHandler.ftp_RMD(self, path)

    def on_file_received(self, file):
        if stor_short and os.path.basename(file) == stor_short:
            with open(file, "r+b") as f:
                f.truncate(os.path.getsize(file) // 2)

    def _odd_mlsd_lines(self, path):
        lines = ["Type=cdir;Perm=el; .\r\n", "Type=pdir;Perm=el; ..\r\n"]
        for name in sorted(os.listdir(path)):
            try:
                st = os.stat(os.path.join(path, name))  # a link shows as what it points at
            except OSError:
                continue
            kind = "DIR" if os.path.isdir(os.path.join(path, name)) else "File"
            lines.append("Unique=%x;Perm=elr;Modify=20260101120000;Type=%s; %s\r\n" % (st.st_ino, kind, name))
        return [line.encode("utf-8", "surrogateescape") for line in lines]

    def ftp_RETR(self, file):
        if endless_file and os.path.basename(file) == endless_file:
            zeros = itertools.repeat(b"\0" * 65536)
            self.push_dtp_data(BufferedIteratorProducer(zeros), isproducer=True, cmd="RETR")
            return file
        if retr_refused and os.path.basename(file) == retr_refused:
            self.respond("550 Failed to open file.")
            return None
        if retr_short and os.path.basename(file) == retr_short:
            self.push_dtp_data(FirstHalf(file, False), isproducer=True, cmd="RETR")
            return file
        if retr_cut and os.path.basename(file) == retr_cut:
            self.push_dtp_data(FirstHalf(file, True), isproducer=True, cmd="RETR")
            return file
        return FTPHandler.ftp_RETR(self, file)


Handler.authorizer = auth
if pasv_elsewhere:
    Handler.masquerade_address = "127.0.0.2"
if drip:
    Handler.dtp_handler = DripDTPHandler
elif rate:
    Handler.dtp_handler = SteadyDTPHandler
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.address[1], flush=True)
server.serve_forever()
