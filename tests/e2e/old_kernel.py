"""Runs a command as on a kernel before 5.3: old_kernel.py COMMAND [ARG...].

A seccomp filter makes the calls that kernel lacks fail with ENOSYS, as
they would there, for the command and everything it starts: pidfd_open,
pidfd_send_signal, pidfd_getfd and clone3 (the C library then falls back to
clone). The command replaces this process (same PID).
"""
import ctypes
import os
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
# Numbered alike on every architecture since Linux 5.1.
LACKING = {"pidfd_send_signal": 424, "pidfd_open": 434, "clone3": 435, "pidfd_getfd": 438}


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: old_kernel.py COMMAND [ARG...]")
    numbers = sorted(LACKING.values())
    # Load the call's number; each match jumps to the ENOSYS return after
    # the ALLOW one.
    code = [SockFilter(BPF_LD_W_ABS, 0, 0, 0)]
    for i, number in enumerate(numbers):
        code.append(SockFilter(BPF_JEQ_K, len(numbers) - i, 0, number))
    code.append(SockFilter(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    code.append(SockFilter(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS))
    program = (SockFilter * len(code))(*code)
    fprog = SockFprog(len(code), program)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p,
                           ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit("old_kernel.py: seccomp: " + os.strerror(ctypes.get_errno()))
    os.execvp(sys.argv[1], sys.argv[1:])


main()
