# The set-up every script shares: sourced from the repository root after `root` is set.
#
#   us_build [HOST_TARGET...]  installs what is missing; builds the shipped 32-bit binaries, the
#                              Windows build this machine's Wine runs and the native build (only
#                              the given targets when any are named). Sets `preset`.
#   us_build_missing [HOST_TARGET...]
#                              builds only when the Windows build (US_BUILD_DIR, default
#                              build/$preset) lacks UpdateSwitch.exe or the test driver, or the
#                              native build a named target: enough for taking pictures. Sets
#                              `preset` and `build`.
#   us_build_host [TARGET...]  the native build alone (compilers, GoogleTest, OpenSSL).
#   us_start_wine [PREFIX]     a private display, the Wine prefix (default build/wine-prefix-$preset)
#                              and one persistent wineserver; all stopped when the script exits.
#   us_export_bins             exports where the tests' Python finds the programs of `build`.
# scripts/lib/deps.sh and scripts/lib/wine-env.sh hold the pieces.

. scripts/lib/deps.sh
. scripts/lib/wine-env.sh

us_jobs=${US_JOBS:-$(nproc)}

us_build_host() {
    cmake --preset host -DUPDATESWITCH_WINDOWS_BIN="$root/build/$(us_windows_test_preset)/bin" \
        >/dev/null
    local t=()
    local target
    for target in "$@"; do t+=(--target "$target"); done
    cmake --build --preset host -j "$us_jobs" "${t[@]}"
}

us_build() {
    us_install_deps
    preset=$(us_windows_test_preset)
    build=build/$preset
    local p
    for p in $(printf '%s\n' windows "$preset" | sort -u); do
        cmake --preset "$p" >/dev/null
        cmake --build --preset "$p" -j "$us_jobs"
    done
    us_build_host "$@"
}

us_build_missing() {
    preset=$(us_windows_test_preset)
    build=${US_BUILD_DIR:-build/$preset}
    if [ ! -x "$build/bin/UpdateSwitch.exe" ] || [ ! -f "$build/test-bin/driver.exe" ]; then
        [ -d "$build" ] || cmake --preset "$preset" -B "$build" >/dev/null
        cmake --build "$build" --target UpdateSwitch driver stand_in_adb >/dev/null
    fi
    local target
    for target in "$@"; do
        [ -x "build/host/bin/$target" ] || us_build_host "$target" >/dev/null
    done
}

us_start_wine() {
    us_start_display
    us_wine_env "${1:-$root/build/wine-prefix-$preset}"
    us_wine_start_server
    trap 'us_wine_stop_server; us_stop_display' EXIT
}

us_export_bins() {
    export US_WINDOWS_BIN="$root/$build/bin" US_WINDOWS_TEST_BIN="$root/$build/test-bin"
    export US_HOST_BIN="$root/build/host/bin" PYTHONPATH="$root/testing/e2e"
}
