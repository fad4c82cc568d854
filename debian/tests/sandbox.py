#!/usr/bin/python3
"""Runs a command in the sandbox a systemd unit describes, without systemd.

Where PID 1 is not systemd (a container, a chroot, CI), the service's
directives are approximated: bubblewrap gives the namespaces and mounts
(ProtectSystem=strict as a read-only root, PrivateTmp, PrivateDevices,
ProtectHome, PrivateUsers as an unprivileged user, PrivateIPC,
ProtectHostname, a private /proc, no capabilities, no new privileges,
the user nobody),
and a seccomp filter built as systemd builds it enforces SystemCallFilter
(its sets expanded by `systemd-analyze syscall-filter`),
SystemCallErrorNumber, SystemCallArchitectures=native,
RestrictAddressFamilies, MemoryDenyWriteExecute, LockPersonality,
RestrictRealtime and RestrictNamespaces. UMask is set before the command.

Usage: sandbox.py [--keep DIR]... UNIT-FILE COMMAND [ARG...]
       (--keep: DIR stays visible, read-only, even under /tmp or /home)
       sandbox.py --syscalls UNIT-FILE   (prints the allowed system calls)
Run by root, bubblewrap runs as root and the command as nobody; run by
another user, bubblewrap makes a user namespace. In a chroot, where / is a
folder and not a mount, root first gives the folder a mount of its own
(bubblewrap makes / a slave mount, which only a mount can be).
"""

import ctypes
import errno
import os
import shutil
import subprocess
import sys

import seccomp

def service_settings(path):
    """The [Service] section's settings, each name with its values in order."""
    settings, section = {}, None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                name, value = line.split("=", 1)
                settings.setdefault(name.strip(), []).append(value.strip())
    return settings


def expand(name, seen=None):
    """The system calls a name stands for: a @set (recursively) or itself."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                         check=True, capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= expand(item, seen)
    return calls


def allowed_syscalls(settings):
    """SystemCallFilter's outcome: the first line an allow list (or a deny
    list with ~), each later line adding to or taking from it."""
    allowed = None
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        names = set()
        for word in value.lstrip("~").split():
            names |= expand(word)
        if allowed is None:
            if deny:
                sys.exit("sandbox.py: a deny-list SystemCallFilter is not handled")
            allowed = set(names)
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


def native(name):
    """Whether the name is a system call of this architecture (the sets
    name those of every architecture systemd knows)."""
    try:
        return seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) >= 0
    except (ValueError, RuntimeError):
        return False


def yes(settings, name):
    return settings.get(name, ["no"])[-1] in ("yes", "true", "1", "on")


PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
NAMESPACE_FLAGS = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000 | 0x00000080
PER_LINUX, PERSONALITY_QUERY = 0x0, 0xFFFFFFFF
SCHED_OTHER, SCHED_BATCH, SCHED_IDLE = 0, 3, 5
FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}


def build_filter(settings):
    error = settings.get("SystemCallErrorNumber", [None])[-1]
    deny = seccomp.ERRNO(getattr(errno, error)) if error else seccomp.KILL_PROCESS
    arch = settings.get("SystemCallArchitectures", ["native"])[-1]
    if arch != "native":
        sys.exit("sandbox.py: only SystemCallArchitectures=native is handled")
    f = seccomp.SyscallFilter(defaction=deny)  # the native architecture only
    allowed = {c for c in allowed_syscalls(settings) if native(c)}
    # Calls whose arguments a setting judges: allowed only as it allows them.
    special = {}
    if "RestrictAddressFamilies" in settings:
        families = [FAMILIES[w] for w in " ".join(settings["RestrictAddressFamilies"]).split()]
        special["socket"] = [[seccomp.Arg(0, seccomp.EQ, fam)] for fam in families]
    if yes(settings, "MemoryDenyWriteExecute"):
        wx = PROT_WRITE | PROT_EXEC
        special["mmap"] = [[seccomp.Arg(2, seccomp.MASKED_EQ, wx, v)] for v in (0, PROT_WRITE, PROT_EXEC)]
        special["mprotect"] = [[seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0)]]
        special["pkey_mprotect"] = [[seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0)]]
        special["shmat"] = [[seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, 0)]]
    if yes(settings, "LockPersonality"):
        special["personality"] = [[seccomp.Arg(0, seccomp.EQ, p)] for p in (PER_LINUX, PERSONALITY_QUERY)]
    if yes(settings, "RestrictRealtime"):
        special["sched_setscheduler"] = [[seccomp.Arg(1, seccomp.EQ, p)] for p in (SCHED_OTHER, SCHED_BATCH, SCHED_IDLE)]
    if yes(settings, "RestrictNamespaces"):
        special["clone"] = [[seccomp.Arg(0, seccomp.MASKED_EQ, NAMESPACE_FLAGS, 0)]]
        special["unshare"] = []
        special["setns"] = []
        # As systemd does: clone3's flags are out of reach, so it is
        # "not implemented" and the C library falls back on clone.
        f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
        allowed.discard("clone3")
    for call in sorted(allowed):
        if call in special:
            for args in special[call]:
                f.add_rule(seccomp.ALLOW, call, *args)
        else:
            f.add_rule(seccomp.ALLOW, call)
    return f


def bwrap_arguments(settings, keep, as_root):
    args = ["bwrap", "--die-with-parent", "--new-session"]
    if settings.get("ProtectSystem", ["no"])[-1] != "strict":
        sys.exit("sandbox.py: only ProtectSystem=strict is handled")
    args += ["--ro-bind", "/", "/", "--proc", "/proc"]
    if yes(settings, "PrivateDevices"):
        args += ["--dev", "/dev"]
    else:
        args += ["--dev-bind", "/dev", "/dev"]
    if yes(settings, "PrivateTmp"):
        args += ["--perms", "1777", "--tmpfs", "/tmp", "--perms", "1777", "--tmpfs", "/var/tmp"]
    if yes(settings, "ProtectHome"):
        args += [a for d in ("/home", "/root", "/run/user") if os.path.isdir(d) for a in ("--tmpfs", d)]
    # Run by root, bubblewrap's user namespace would map its user to root
    # outside: the inner step becomes nobody instead.
    if yes(settings, "PrivateUsers") and not as_root:
        args += ["--unshare-user", "--uid", "65534", "--gid", "65534"]
    if yes(settings, "PrivateIPC"):
        args += ["--unshare-ipc"]
    if yes(settings, "ProtectHostname"):
        args += ["--unshare-uts"]
    if settings.get("ProtectProc", ["default"])[-1] == "invisible":
        args += ["--unshare-pid"]
    fresh = [args[i + 1] for i, a in enumerate(args) if a == "--tmpfs"]
    for path in keep:
        # bubblewrap makes the missing folders above a bind in a fresh tmpfs
        # closed to others: open them as the real system has them.
        for top in fresh:
            if path.startswith(top + "/"):
                parts = path[len(top) + 1:].split("/")[:-1]
                for i in range(len(parts)):
                    args += ["--perms", "0755", "--dir", os.path.join(top, *parts[:i + 1])]
        args += ["--ro-bind", path, path]
    return args


PR_CAPBSET_DROP = 24
CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE = 0x00020000, 0x1000, 0x4000, 0x40000


def root_is_mount():
    """Whether / is a mount here: in a chroot it is a folder of the host's
    system, whose mount lies outside and is left out of mountinfo."""
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        return any(line.split()[4] == "/" for line in mounts)


def root_as_mount():
    """In a mount namespace of this process's own, binds the root folder
    (with what is mounted below it) over /proc and moves into it: the same
    tree, with / a mount. /proc, a mount even in a chroot, is made private
    first and the bound tree after, so nothing done here or later reaches
    the host's mounts; the namespace and its mounts end with the sandbox."""
    libc = ctypes.CDLL(None, use_errno=True)

    def call(rc, what):
        if rc != 0:
            sys.exit(f"sandbox.py: / is not a mount (a chroot?) and {what} failed: "
                     f"{os.strerror(ctypes.get_errno())}")

    call(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    call(libc.mount(None, b"/proc", None, MS_REC | MS_PRIVATE, None), "making /proc private")
    call(libc.mount(b"/", b"/proc", None, MS_BIND | MS_REC, None), "binding / over /proc")
    call(libc.mount(None, b"/proc", None, MS_REC | MS_PRIVATE, None), "making the bound / private")
    cwd = os.getcwd()
    os.chroot("/proc")
    os.chdir(cwd)


def inner(unit, command):
    """Inside the namespaces: the user, the capabilities, the umask and the
    filter, then the command."""
    settings = service_settings(unit)
    bpf = build_filter(settings)
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        if settings.get("CapabilityBoundingSet", ["x"])[-1] == "":
            for cap in range(64):
                libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)  # the capabilities go with root
    if "UMask" in settings:
        os.umask(int(settings["UMask"][-1], 8))
    bpf.load()  # with no_new_privs, which libseccomp sets first
    os.execvp(command[0], command)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--syscalls":
        print("\n".join(sorted(allowed_syscalls(service_settings(sys.argv[2])))))
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3:])
        return
    argv, keep = sys.argv[1:], []
    while len(argv) >= 2 and argv[0] == "--keep":
        keep.append(os.path.abspath(argv[1]))
        argv = argv[2:]
    if len(argv) < 2:
        sys.exit(__doc__)
    if not shutil.which("bwrap"):
        sys.exit("sandbox.py: bwrap (bubblewrap) is missing")
    unit = os.path.abspath(argv[0])
    settings = service_settings(unit)
    if not yes(settings, "NoNewPrivileges"):
        sys.exit("sandbox.py: the unit lacks NoNewPrivileges=yes, which this sandbox always sets")
    here = os.path.dirname(os.path.abspath(__file__))
    keep += [here, os.path.dirname(unit)]
    args = bwrap_arguments(settings, keep, os.geteuid() == 0)
    args += ["--", sys.executable, os.path.join(here, "sandbox.py"), "--inner", unit] + argv[1:]
    if os.geteuid() == 0 and not root_is_mount():
        root_as_mount()
    os.execvp("bwrap", args)


if __name__ == "__main__":
    main()
