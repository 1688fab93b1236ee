# Installs what the build and the tests need on a fresh Debian 12 machine.
# Sourced through scripts/lib/setup.sh by every script. Each package is
# installed only when it is missing, so a prepared machine pays nothing.

us_need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Some virtual machines run 64-bit user code only: the kernel refuses every
# 32-bit program, and so 32-bit Wine. Tells by running a tiny 32-bit program.
us_can_run_i386() {
    if [ -z "${us_i386_checked:-}" ]; then
        local d
        d=$(mktemp -d)
        printf '.globl _start\n_start: movl $1,%%eax\n xorl %%ebx,%%ebx\n int $0x80\n' >"$d/t.s"
        us_i386=no
        if as --32 "$d/t.s" -o "$d/t.o" 2>/dev/null && ld -m elf_i386 "$d/t.o" -o "$d/t" 2>/dev/null &&
            "$d/t" 2>/dev/null; then
            us_i386=yes
        fi
        rm -rf "$d"
        us_i386_checked=1
    fi
    [ "$us_i386" = yes ]
}

# Everything: compilers for both presets, Wine with a CJK font and a display,
# the real adb and fastboot as protocol peers, OpenSSL for the simulated phone.
us_install_deps() {
    us_need_packages binutils
    local wine_pkgs=(wine wine64 g++-mingw-w64-x86-64-posix)
    us_can_run_i386 && wine_pkgs=(wine wine32:i386 libgnutls30:i386)
    us_need_packages \
        cmake ninja-build git ca-certificates \
        clang libclang-rt-14-dev googletest libssl-dev openssl \
        g++-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-i686 \
        "${wine_pkgs[@]}" fonts-wine fonts-wqy-microhei \
        xvfb xauth x11-utils imagemagick locales \
        adb fastboot python3
    # Node and npm (for the second, independent adb host in the tests) may come
    # from another packaging of Node.js; take Debian's only when none is there.
    command -v npm >/dev/null 2>&1 || us_need_packages nodejs npm
    if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf8$'; then
        localedef -i zh_CN -f UTF-8 zh_CN.UTF-8 2>/dev/null || true
    fi
}

# The Windows build whose programs this machine's Wine can run: the shipped
# 32-bit one where 32-bit code runs, else the same sources built as 64-bit.
us_windows_test_preset() {
    if us_can_run_i386; then echo windows; else echo windows-x64; fi
}
