# An FTP server on 127.0.0.1 for the publish tests and benchmark, run with /usr/bin/python3:
#   ftp_server.py ROOT USER PASSWORD [--pasv-elsewhere] [--locked FOLDER]...
# Prints "PORT <n>" once it listens. --pasv-elsewhere refuses EPSV and names 127.0.0.2 (where nothing
# listens) in its PASV replies, so a client only gets data through by using the control connection's
# peer. A locked folder may not be entered, listed, read or deleted.
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
rest = sys.argv[4:]
pasv_elsewhere = "--pasv-elsewhere" in rest
locked = [rest[i + 1] for i, a in enumerate(rest) if a == "--locked"]

logging.basicConfig(level=logging.CRITICAL)
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
for folder in locked:
    auth.override_perm(user, folder, perm="", recursive=True)


class Handler(FTPHandler):
    def ftp_EPSV(self, line):
        if pasv_elsewhere:
            self.respond("502 EPSV not offered here.")
        else:
            FTPHandler.ftp_EPSV(self, line)


Handler.authorizer = auth
if pasv_elsewhere:
    Handler.masquerade_address = "127.0.0.2"
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.address[1], flush=True)
server.serve_forever()
