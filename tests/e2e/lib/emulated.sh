# Server accounts of another architecture on the bed (sourced after bed.sh).
#
# bed_add_emulated_account NAME ARCH (aarch64, armv7l or riscv64): a server
# account whose `uname -m` says ARCH and that, like such a server, runs only
# programs of ARCH. Its sessions find two stand-ins first in their PATH:
# uname, and env (through which the helper starts), which runs ELF files of
# ARCH with qemu-user and refuses every other ELF file as the kernel would
# ("Exec format error", status 126). binfmt_misc is not used: registering
# qemu there would change how the whole machine runs foreign programs.
bed_add_emulated_account() {
    local name=$1 arch=$2 qemu machine h
    case $arch in
    aarch64) qemu=aarch64 machine=b700 ;;
    armv7l) qemu=arm machine=2800 ;;
    riscv64) qemu=riscv64 machine=f300 ;;
    *) bed_fail "no emulation for $arch" ;;
    esac
    bed_add_ssh_user_stub "$name" uname "echo $arch"
    h=$(bed_home "$name")
    cat >"$h/bin/env" <<SH
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in *=*) export "\$1"; shift ;; *) break ;; esac; done
if [ "\$(od -An -tx1 -N4 -- "\$1" 2>/dev/null | tr -d ' ')" = 7f454c46 ]; then
    [ "\$(od -An -tx1 -j18 -N2 -- "\$1" | tr -d ' ')" = $machine ] && exec /usr/bin/qemu-$qemu-static "\$@"
    echo "env: '\$1': Exec format error" >&2
    exit 126
fi
exec /usr/bin/env "\$@"
SH
    chmod 0755 "$h/bin/env"
}
