# Wine settings for every run of our Windows programs: a private prefix,
# Chinese code page 936, no Mono/Gecko dialogs, no crash dialog, and Wine's
# virtual desktop (without a window manager every hide or destroy would
# otherwise stall for two seconds).
#
#   us_wine_env PREFIX     export the settings for PREFIX (created when missing);
#                          needs scripts/lib/deps.sh
#   us_start_display       start Xvfb when no display is set; exports DISPLAY
#   us_stop_display        stop the Xvfb that us_start_display started

us_wine_env() {
    export WINEPREFIX="$1"
    # Where 32-bit code cannot run, `wine` must be the 64-bit loader even when
    # wine32 is installed: a small shim first on PATH sees to that.
    if ! us_can_run_i386; then
        local shim="$(dirname "$WINEPREFIX")/wine-shim"
        mkdir -p "$shim"
        printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' >"$shim/wine"
        chmod +x "$shim/wine"
        case ":$PATH:" in *":$shim:"*) ;; *) export PATH="$shim:$PATH" ;; esac
    fi
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export LC_ALL=zh_CN.UTF-8
    [ -f "$WINEPREFIX/.updateswitch-ready" ] && return 0
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    wine wineboot -i >/dev/null 2>&1
    wineserver -w
    local reg
    reg=$(mktemp --suffix=.reg)
    cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1024x768"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
    wine regedit /S "$(wine winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
    wineserver -w
    rm -f "$reg"
    [ -f /usr/share/wine/fonts/marlett.ttf ] &&
        cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    touch "$WINEPREFIX/.updateswitch-ready"
}

us_xvfb_pid=
us_start_display() {
    [ -n "${DISPLAY:-}" ] && return 0
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    us_xvfb_pid=$!
    local num
    read -r num <"$fifo"
    rm -f "$fifo"
    export DISPLAY=":$num"
}

us_stop_display() {
    [ -n "$us_xvfb_pid" ] && kill "$us_xvfb_pid" 2>/dev/null
    us_xvfb_pid=
}

# Starts one persistent wineserver for the prefix and Wine's background
# services (services.exe, winedevice.exe, the desktop) with no stdio attached.
# Otherwise the first program of a test run starts them, they inherit its
# captured stdout, and the harness waits forever for that pipe to close.
us_wine_start_server() {
    # A server that is already running for this prefix (a run before this one) is kept.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
}

us_wine_stop_server() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
}
