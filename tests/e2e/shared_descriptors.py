"""Lists the open files a program shares with its child processes (the web engine's helpers).

  python3 shared_descriptors.py PID    prints one line per shared descriptor; exits 1 if any

A child shares an open file with the program when both hold the same open file description:
inherited at the child's start, not opened by the child itself. Standard input, output and error
are the terminal's, and /dev/urandom is the web engine's own random source, which it keeps open
for its helpers: neither counts. kcmp(2) compares descriptions; where it is not allowed, sockets
and pipes are compared by inode (the only kinds of file a program leaks that way).
"""
import ctypes
import errno
import os
import platform
import sys

KCMP_FILE = 0
SYS_KCMP = {"x86_64": 312, "aarch64": 272}.get(platform.machine())
libc = ctypes.CDLL(None, use_errno=True)


def descriptors(pid):
    out = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass  # closed meanwhile
    return out


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[1] == str(pid):
            found.append(int(name))
    return found


def kcmp_works(pid):
    if SYS_KCMP is None:
        return False
    if libc.syscall(SYS_KCMP, pid, pid, KCMP_FILE, 0, 0) == 0:
        return True
    return ctypes.get_errno() not in (errno.ENOSYS, errno.EPERM, errno.EACCES)


def same(pid, child, fd, child_fd, link, child_link, use_kcmp):
    if use_kcmp:
        return libc.syscall(SYS_KCMP, pid, child, KCMP_FILE, fd, child_fd) == 0
    return link == child_link and link.startswith(("socket:", "pipe:"))


def main():
    pid = int(sys.argv[1])
    use_kcmp = kcmp_works(pid)
    ours = {fd: link for fd, link in descriptors(pid).items() if fd > 2 and link != "/dev/urandom"}
    shared = 0
    for child in children(pid):
        comm = open(f"/proc/{child}/comm").read().strip()
        for child_fd, child_link in sorted(descriptors(child).items()):
            for fd, link in ours.items():
                if same(pid, child, fd, child_fd, link, child_link, use_kcmp):
                    print(f"{comm} ({child}) descriptor {child_fd} is the program's {fd}: {link}")
                    shared += 1
    if not use_kcmp:
        print("note: kcmp is not allowed here; sockets and pipes were compared by inode")
    return 1 if shared else 0


sys.exit(main())
