# Shared start of the benchmarks: installs what is missing, builds the shipped
# 32-bit binaries, the Windows build this machine's Wine runs and the
# simulated phone, and starts Wine on a private display. Sets `preset`.
. scripts/lib/deps.sh
. scripts/lib/wine-env.sh

us_install_deps
preset=$(us_windows_test_preset)
for p in $(printf '%s\n' windows "$preset" | sort -u); do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$(nproc)"
done
cmake --preset host -DUPDATESWITCH_WINDOWS_BIN="$root/build/$preset/bin" >/dev/null
cmake --build --preset host -j "$(nproc)" --target phone_sim

us_start_display
us_wine_env "$root/build/wine-prefix-$preset"
us_wine_start_server
trap 'us_wine_stop_server; us_stop_display' EXIT
export US_WINDOWS_BIN="$root/build/$preset/bin" US_WINDOWS_TEST_BIN="$root/build/$preset/test-bin"
export US_HOST_BIN="$root/build/host/bin" PYTHONPATH="$root/testing/e2e"
