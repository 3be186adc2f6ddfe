#!/usr/bin/env bash
# What gets installed: the .deb built by cpack (its file list, Depends and
# conffiles; lintian when present), the systemd unit (systemd-analyze
# verify when present), the man pages (render, and list every variable that
# the configuration table has), and bash completion of commands, options and
# profile names. Runs in a temporary directory; installs nothing.
set -u
src=${CORVANE_SOURCE_DIR:?} build=${CORVANE_BUILD_DIR:?} bin=${CORVANE_BIN:?}
tmp=$(mktemp -d /tmp/corvane-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
version=$("$bin" --version | cut -d' ' -f2)  # "corvane VERSION (helpers: ...)"

# --- the .deb
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb="$tmp/deb/corvane_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort >"$tmp/files"
sort >"$tmp/want" <<'LIST'
-rw-r--r-- ./etc/corvane/example.env
-rw-r--r-- ./usr/lib/systemd/system/corvane@.service
-rw-r--r-- ./usr/share/bash-completion/completions/corvane
-rw-r--r-- ./usr/share/doc/corvane/changelog.gz
-rw-r--r-- ./usr/share/doc/corvane/copyright
-rw-r--r-- ./usr/share/lintian/overrides/corvane
-rw-r--r-- ./usr/share/man/man1/corvane.1.gz
-rw-r--r-- ./usr/share/man/man5/corvane.env.5.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_corvane
-rwxr-xr-x ./usr/bin/corvane
LIST
# The helpers for other architectures, one file each: every one the build
# made (aarch64 and armv7l at least where their cross compilers are).
helper_archs=x86_64
for arch in aarch64 armv7l riscv64; do
    [ -f "$build/helpers/corvane-$arch" ] || continue
    echo "-rwxr-xr-x ./usr/lib/corvane/helpers/corvane-$arch" >>"$tmp/want"
    helper_archs="$helper_archs, $arch"
done
if command -v aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ >/dev/null; then
    case $helper_archs in *aarch64*armv7l*) ;; *) fail "cross compilers installed, helpers built: $helper_archs" ;; esac
fi
sort -o "$tmp/want" "$tmp/want"
diff -u "$tmp/want" "$tmp/files" || fail "file list of the .deb"
[ "$(dpkg-deb -f "$deb" Depends)" = "openssh-client, iproute2" ] || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Recommends)" = "nftables" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/corvane/example.env ||
    fail "example.env is not a conffile"
# Removing stops running corvane@NAME instances; purging drops their
# enable links (run for real in system_guest).
for script in prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -tv "./$script" 2>/dev/null | grep -q '^-rwxr-xr-x' ||
        fail "no executable $script in the .deb"
    sh -n "$src/dist/$script" || fail "$script does not parse"
done
# The packaged executable runs (static, stripped).
dpkg-deb -x "$deb" "$tmp/root"
# It finds the packaged helpers beside it.
[ "$("$tmp/root/usr/bin/corvane" --version)" = "corvane $version (helpers: $helper_archs)" ] ||
    fail "packaged corvane: $("$tmp/root/usr/bin/corvane" --version)"
for f in "$build"/helpers/corvane-*; do
    [ -f "$f" ] || continue
    cmp -s "$f" "$tmp/root/usr/lib/corvane/helpers/${f##*/}" || fail "packaged ${f##*/} differs from the build's"
done

# --- cmake --install under another prefix (DESTDIR: the profile directory
# is the absolute /etc/corvane) puts the same helpers beside bin/.
DESTDIR="$tmp/inst" cmake --install "$build" --prefix /opt/cv >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install"; }
(cd "$tmp/inst/opt/cv" && find lib/corvane -type f | sort) >"$tmp/installed"
(cd "$tmp/root/usr" && find lib/corvane -type f | sort) | diff -u - "$tmp/installed" ||
    fail "cmake --install and the .deb put other helpers in lib/corvane"
[ "$("$tmp/inst/opt/cv/bin/corvane" --version)" = "corvane $version (helpers: $helper_archs)" ] ||
    fail "installed corvane: $("$tmp/inst/opt/cv/bin/corvane" --version)"
if command -v lintian >/dev/null; then
    lintian "$deb" 2>&1 | grep -v 'running with root privileges' >"$tmp/lintian"
    [ ! -s "$tmp/lintian" ] || { cat "$tmp/lintian" >&2; fail "lintian"; }
else
    echo "package: lintian not installed; skipped" >&2
fi

# --- the unit: verified with the built executable in place of the bare name
if command -v systemd-analyze >/dev/null; then
    grep -qx 'ExecStart=corvane up --profile %i' "$src/dist/corvane@.service" || fail "ExecStart"
    sed "s|^ExecStart=corvane |ExecStart=$bin |" "$src/dist/corvane@.service" >"$tmp/corvane@demo.service"
    systemd-analyze verify --man=no "$tmp/corvane@demo.service" >"$tmp/verify" 2>&1
    [ $? = 0 ] && [ ! -s "$tmp/verify" ] || { cat "$tmp/verify" >&2; fail "systemd-analyze verify"; }
else
    echo "package: systemd-analyze not installed; skipped" >&2
fi

# --- man pages: they render without warnings and list every variable that
# `up --help` prints from the configuration table.
for page in man1/corvane.1.gz man5/corvane.env.5.gz; do
    MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/$page" >"$tmp/page" 2>"$tmp/warn" ||
        fail "man -l $page"
    [ ! -s "$tmp/warn" ] || { cat "$tmp/warn" >&2; fail "warnings rendering $page"; }
done
MANWIDTH=80 man -l "$tmp/root/usr/share/man/man1/corvane.1.gz" >"$tmp/corvane.1.txt" 2>/dev/null
"$bin" up --help | awk '/^Settings/ {on = 1; next} on && NF {print $1}' >"$tmp/vars"
[ "$(wc -l <"$tmp/vars")" -gt 20 ] || fail "up --help lists no settings"
while read -r var; do
    grep -q -- "^       $var\$" "$tmp/corvane.1.txt" || fail "man page lacks $var"
done <"$tmp/vars"

# --- bash completion
mkdir -p "$tmp/profiles"
touch "$tmp/profiles/home.env" "$tmp/profiles/work.env" "$tmp/profiles/notes.txt"
complete_words() {
    CORVANE_PROFILE_DIR="$tmp/profiles" bash -c '
        complete() { :; }
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _corvane; echo "${COMPREPLY[*]}"' _ "$src/completions/corvane.bash" "$@"
}
check_completion() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || fail "completion of '$*': got '$got', want '$want'"
}
check_completion "up ssh-check status down help helper --help --version" corvane ""
check_completion "ssh-check status" corvane s
check_completion "--profile" corvane up --pr
check_completion "home work" corvane up --profile ""
check_completion "work" corvane status --log debug --profile w
check_completion "--restore-dns" corvane down --profile home --r
check_completion "--all" corvane down --a
check_completion "home" corvane up h
check_completion "socks" corvane helper so

# --- zsh completion: it parses, and lists the profile names.
if command -v zsh >/dev/null; then
    zsh -n "$src/completions/_corvane" || fail "zsh -n _corvane"
    got=$(CORVANE_PROFILE_DIR="$tmp/profiles" zsh -fc '
        _describe() { local -a a; a=(${(P)4}); print -r -- "$a[*]"; }
        _arguments() { :; }; _values() { :; }
        words=(corvane); CURRENT=2
        source "$1" >/dev/null
        _corvane_profiles' _ "$src/completions/_corvane")
    [ "$got" = "home work" ] || fail "zsh profile names: '$got'"
    # After a subcommand the options of that subcommand are offered, with
    # the subcommand as the command word (it used to complete nothing).
    for line in "up --:--host --profile 1:profile" "status -:--json --verbose" "down --:--all --restore-dns"; do
        got=$(zsh -fc '
            _describe() { :; }; _values() { :; }
            _arguments() { print -r -- "$words[1] ${(j: :)@}"; }
            words=(corvane ${=1}); CURRENT=${#words}
            source "$2" >/dev/null; words=(corvane ${=1}); CURRENT=${#words}; _corvane' _ "${line%%:*}" "$src/completions/_corvane")
        for want in ${line#*:}; do
            case $got in
                "${line%% *} "*"$want"*) ;;
                *) fail "zsh completion of '${line%%:*}': $got (wants $want)" ;;
            esac
        done
    done
else
    echo "package: zsh not installed; skipped" >&2
fi
echo "package: ok"
