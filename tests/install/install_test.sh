#!/usr/bin/env bash
# The install and the Debian packages as their users meet them. One check
# per run, named by the first argument; `build` makes what the others
# look at. The environment (set by CMakeLists.txt) says where and for
# which processor: WS2811_SOURCE, WS2811_WORK, WS2811_PRESET,
# WS2811_ARCHITECTURE, WS2811_TOOLCHAIN, WS2811_CC, WS2811_STRIP,
# WS2811_EMULATOR (empty natively), WS2811_VERSION, WS2811_POINTER_SIZE.
set -euo pipefail

work=$WS2811_WORK
build=$work/build
stage=$work/stage
packages=$work/packages
emulator=($WS2811_EMULATOR)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The staged library folder: the one holding the staged libws2811.so.1.
staged_libdir() {
    dirname "$(find "$stage/usr/lib" -name libws2811.so.1 -print -quit)"
}

# Runs a program on the emulated board under the staged ledemu, with the
# staged library on LD_LIBRARY_PATH (or the path given, "" for none), and
# checks the colours its LEDs latched last.
run_on_staged_board() {
    local program=$1 library_path=${2-$(staged_libdir)}
    local report
    report=$(LD_LIBRARY_PATH=$library_path LEDEMU_EMULATOR="$WS2811_EMULATOR" \
        "${emulator[@]}" "$stage/usr/bin/ledemu" --no-display --report --chain 18:3 -- "$program" 2>&1) ||
        fail "$program under the staged ledemu: $report"
    grep -qx 'ledemu: gpio18: last frame: 102030 405060 708090' <<<"$report" ||
        fail "$program: the LEDs did not latch its colours: $report"
}

needed_libraries() {
    LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# Every file under $1 that names the build tree or the source tree, with
# the debug information of programs and libraries (which names where they
# were compiled) left out.
files_naming_the_trees() {
    local file copy=$work/stripped
    find "$1" -type f | while read -r file; do
        if [ "$(head -c 4 "$file")" = $'\x7fELF' ] || [ "$(head -c 7 "$file")" = '!<arch>' ]; then
            "$WS2811_STRIP" --strip-debug -o "$copy" "$file"
        else
            cp "$file" "$copy"
        fi
        if grep -qa -e "$build" -e "$WS2811_SOURCE" "$copy"; then
            echo "$file"
        fi
    done
}

# The package of a component's name pattern, e.g. 'libws2811-[0-9]*'.
package() {
    local found=("$packages"/${1}_"$WS2811_VERSION"_"$WS2811_ARCHITECTURE".deb)
    [ -f "${found[0]}" ] || fail "no package $1 for $WS2811_ARCHITECTURE in $packages: $(ls "$packages")"
    echo "${found[0]}"
}

# The paths a package holds (files and links, not folders), one a line.
contents() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|'
}

holds() {
    grep -qx -e "$2" <<<"$(contents "$1")" || fail "$(basename "$1") lacks $2: $(contents "$1")"
}

holds_nothing() {
    local found
    found=$(grep -e "$2" <<<"$(contents "$1")" || true)
    [ -z "$found" ] || fail "$(basename "$1") should hold no $3: $found"
}

check_build() {
    rm -rf "$work"
    mkdir -p "$work"
    (cd "$WS2811_SOURCE" && cmake --preset "$WS2811_PRESET" -B "$build") >"$work/configure.log" ||
        fail "configure: $(cat "$work/configure.log")"
    cmake --build "$build" --parallel 8 >"$work/build.log" || fail "build: $(tail -50 "$work/build.log")"
    DESTDIR=$stage cmake --install "$build" >"$work/install.log"
    cpack --config "$build/CPackConfig.cmake" -B "$packages" >"$work/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$work/cpack.log")"
}

check_find_package() {
    local consumer=$work/consumer
    local locate=(-DCMAKE_PREFIX_PATH="$stage/usr")
    if [ -n "$WS2811_TOOLCHAIN" ]; then
        # A cross toolchain roots every search in the target's folder;
        # the package's folder is named instead.
        locate=(--toolchain "$WS2811_TOOLCHAIN" -Dws2811_DIR="$(staged_libdir)/cmake/ws2811")
    fi
    rm -rf "$consumer"
    cmake -S "$WS2811_SOURCE/tests/install/consumer" -B "$consumer" "${locate[@]}" >"$work/consumer.log" ||
        fail "consumer configure: $(cat "$work/consumer.log")"
    grep -qx "ws2811_DIR:[A-Z]*=$(staged_libdir)/cmake/ws2811" "$consumer/CMakeCache.txt" ||
        fail "the consumer found another ws2811: $(grep ws2811_DIR "$consumer/CMakeCache.txt")"
    cmake --build "$consumer" >>"$work/consumer.log" || fail "consumer build: $(cat "$work/consumer.log")"

    needed_libraries "$consumer/blink" | grep -qx libws2811.so.1 || fail "blink does not load libws2811.so.1"
    ! needed_libraries "$consumer/blink_static" | grep -q libws2811 || fail "blink_static loads libws2811"
    run_on_staged_board "$consumer/blink"

    # A driver linked in statically cannot reach the board: the launcher
    # says so, and what to link instead.
    local report
    report=$(LEDEMU_EMULATOR="$WS2811_EMULATOR" "${emulator[@]}" "$stage/usr/bin/ledemu" --no-display \
        --chain 18:3 -- "$consumer/blink_static" 2>&1) && fail "blink_static ran on the board: $report"
    grep -q '^ledemu: .*linked in statically.*Link the program against the shared library (-lws2811, ws2811::ws2811)' \
        <<<"$report" || fail "the launcher did not say why blink_static fails: $report"
}

check_version() {
    cmake -DVERSION_FILE="$(staged_libdir)/cmake/ws2811/ws2811ConfigVersion.cmake" -DVERSION="$WS2811_VERSION" \
        -DPOINTER_SIZE="$WS2811_POINTER_SIZE" -P "$WS2811_SOURCE/tests/install/version_check.cmake"
}

check_pkg_config() {
    local flags
    flags=$(PKG_CONFIG_LIBDIR=$(staged_libdir)/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags --libs ws2811)
    # shellcheck disable=SC2086 # the flags are words
    "$WS2811_CC" "$WS2811_SOURCE/tests/programs/blink.c" $flags -o "$work/blink-pkg-config"
    run_on_staged_board "$work/blink-pkg-config"
}

# Installed under a prefix of the user's own and moved from there, the
# library still serves a program built with pkg-config's flags, which
# finds it without LD_LIBRARY_PATH.
check_pkg_config_own_prefix() {
    local configured=$work/own-prefix-build prefix=$work/own-prefix moved=$work/own-prefix-moved
    local toolchain=()
    [ -z "$WS2811_TOOLCHAIN" ] || toolchain=(--toolchain "$WS2811_TOOLCHAIN")
    rm -rf "$configured" "$prefix" "$moved"
    cmake -S "$WS2811_SOURCE" -B "$configured" "${toolchain[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS2811_TESTS=OFF -DWS2811_BENCH=OFF >"$configured.log" ||
        fail "configure for $prefix: $(cat "$configured.log")"
    cmake --build "$configured" --target ws2811 ws2811_static --parallel 8 >>"$configured.log" ||
        fail "build: $(tail -50 "$configured.log")"
    local component
    for component in runtime development; do
        cmake --install "$configured" --component $component >>"$configured.log" ||
            fail "install $component: $(tail -20 "$configured.log")"
    done
    mv "$prefix" "$moved"

    local pc libdir flags program=$work/blink-own-prefix
    pc=$(find "$moved" -name ws2811.pc -print -quit)
    libdir=$(dirname "$(dirname "$pc")")
    flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH= pkg-config --cflags --libs ws2811)
    # shellcheck disable=SC2086 # the flags are words
    "$WS2811_CC" "$WS2811_SOURCE/tests/programs/blink.c" $flags -o "$program"
    local path
    path=$(library_paths "$program" | sed 's/^[A-Z]* //')
    [ "$(realpath -m "$path")" = "$libdir" ] || fail "the program's run path is not $libdir: $path"
    if [ -z "$WS2811_EMULATOR" ]; then
        LD_TRACE_LOADED_OBJECTS=1 "$program" | grep -q "libws2811.so.1 => $path/libws2811.so.1" ||
            fail "the loader does not find the library: $(LD_TRACE_LOADED_OBJECTS=1 "$program" 2>&1)"
    fi
    run_on_staged_board "$program" ""
}

# The RUNPATH (or RPATH) entries of an ELF file, one a line.
library_paths() {
    LC_ALL=C readelf -d "$1" | sed -n "s/.*(\\(RPATH\\|RUNPATH\\)).*\\[\\(.*\\)\\]/\\1 \\2/p"
}

check_relocatable() {
    local named
    named=$(files_naming_the_trees "$stage")
    [ -z "$named" ] || fail "installed files name the build or source tree: $named"
    # The programs and the preload find the library relative to their own
    # place; the library itself needs no path.
    local file paths
    for file in "$stage"/usr/bin/* "$stage"/usr/lib/*/ws2811/*; do
        paths=$(library_paths "$file")
        grep -qx 'RUNPATH \$ORIGIN/[^:]*' <<<"$paths" || fail "$file: not a RUNPATH relative to itself: $paths"
    done
    paths=$(library_paths "$(staged_libdir)/libws2811.so.1")
    [ -z "$paths" ] || fail "the library carries a library path: $paths"

    # Moved elsewhere, with no LD_LIBRARY_PATH, every tool still runs and
    # ledemu finds its preload and the demo.
    local moved=$work/moved
    rm -rf "$moved"
    cp -a "$stage" "$moved"
    local report
    report=$(LEDEMU_EMULATOR="$WS2811_EMULATOR" \
        "${emulator[@]}" "$moved/usr/bin/ledemu" --no-display --report --frames 2 -- -x 3 -y 1 2>&1) ||
        fail "the moved ledemu: $report"
    grep -q '^ledemu: gpio18: PWM, 3 LEDs .*: 2 frames' <<<"$report" || fail "the moved ledemu's demo: $report"
    local version
    version=$("${emulator[@]}" "$moved/usr/bin/ledemu" --version 2>&1) || fail "ledemu --version: $version"
    [ "$version" = "ledemu $WS2811_VERSION" ] || fail "ledemu --version: $version"
    version=$("${emulator[@]}" "$moved/usr/bin/ws2811-matrix" --version 2>&1) || [ $? = 255 ] ||
        fail "ws2811-matrix --version: $version"
    [ "$version" = "$moved/usr/bin/ws2811-matrix version $WS2811_VERSION" ] || fail "ws2811-matrix --version: $version"
    version=$("${emulator[@]}" "$moved/usr/bin/ws2811d" --version 2>&1) || fail "ws2811d --version: $version"
    [ "$version" = "ws2811d $WS2811_VERSION" ] || fail "ws2811d --version: $version"
}

# A package build leaves no tool out: without libsystemd found (here: no
# pkg-config) the preset refuses to configure, and says what to install.
check_package_wants_every_tool() {
    local configured=$work/without-systemd log
    rm -rf "$configured"
    log=$(cd "$WS2811_SOURCE" && cmake --preset "$WS2811_PRESET" -B "$configured" \
        -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON 2>&1) && fail "configured without ws2811d: $log"
    grep -q 'ws2811d needs toml++ (libtomlplusplus-dev) and libsystemd' <<<"$log" || fail "no reason given: $log"
}

# The Python package goes where Debian's python3 looks under the prefix
# the build is configured for.
check_python_dirs() {
    local prefix configured destination
    # This check needs no build of its own, and may run before there is one.
    mkdir -p "$work"
    for prefix in /usr /usr/local; do
        configured=$work/python-dirs${prefix//\//-}
        rm -rf "$configured"
        cmake -S "$WS2811_SOURCE" -B "$configured" -DCMAKE_INSTALL_PREFIX=$prefix -DWS2811_TESTS=OFF \
            -DWS2811_BENCH=OFF >"$configured.log" || fail "configure for $prefix: $(cat "$configured.log")"
        destination=$(sed -n 's|.*file(INSTALL DESTINATION "\([^"]*\)/ws2811".*|\1|p' "$configured/python/cmake_install.cmake")
        destination=${destination//\$\{CMAKE_INSTALL_PREFIX\}/$prefix}
        /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$destination" ||
            fail "for $prefix the package goes to $destination, not on python3's path: $(/usr/bin/python3 -c 'import sys; print(sys.path)')"
    done
}

check_package_contents() {
    local runtime dev tools
    runtime=$(package 'libws2811-[0-9]*')
    dev=$(package libws2811-dev)
    tools=$(package ws2811-tools)

    local libdir
    libdir=$(staged_libdir | sed "s|^$stage||")
    holds "$runtime" "$libdir/libws2811.so.$WS2811_VERSION"
    holds "$runtime" "$libdir/libws2811.so.1"
    holds "$runtime" '/usr/share/doc/libws2811-1/copyright'
    holds_nothing "$runtime" '^/usr/include/\|\.a$\|/libws2811\.so$\|^/usr/bin/' "header, static library, link name or program"

    holds "$dev" '/usr/include/ws2811.h'
    holds "$dev" "$libdir/libws2811.a"
    holds "$dev" "$libdir/libws2811.so"
    holds "$dev" "$libdir/pkgconfig/ws2811.pc"
    holds "$dev" "$libdir/cmake/ws2811/ws2811Config.cmake"
    holds "$dev" "$libdir/cmake/ws2811/ws2811ConfigVersion.cmake"
    holds "$dev" "$libdir/cmake/ws2811/ws2811Targets.cmake"
    holds_nothing "$dev" '\.so\.[0-9]\|^/usr/bin/' "run-time library or program"

    holds "$tools" '/usr/bin/ws2811-matrix'
    holds "$tools" '/usr/bin/ledemu'
    holds "$tools" "$libdir/ws2811/libledemu_preload.so"
    holds "$tools" '/usr/bin/ws2811d'
    holds "$tools" '/usr/lib/systemd/system/ws2811d.service'
    holds "$tools" '/usr/share/doc/ws2811-tools/examples/ws2811d.toml.example'
    holds "$tools" '/usr/lib/python3/dist-packages/ws2811/__init__.py'
    holds "$tools" '/usr/share/man/man1/ledemu.1.gz'
    holds "$tools" '/usr/share/man/man1/ws2811-matrix.1.gz'
    holds "$tools" '/usr/share/man/man8/ws2811d.8.gz' 
    holds_nothing "$tools" "/libws2811\.\(so\|a$\)\|^/usr/include/\|^$libdir/[^/]*\$" "driver library, header or public library"

    for deb in "$runtime" "$dev" "$tools"; do
        holds_nothing "$deb" '^/debian/\|^/DEBIAN/\|^/usr/local/' "packaging leftover or /usr/local path"
    done

    # Dependencies: the tools want this very library, the development
    # files too; nothing names a cross toolchain's own package or an
    # architecture (a colon before a version is an epoch, as libcrypt1's).
    dpkg-deb --field "$dev" Depends | grep -qF "libws2811-1 (= $WS2811_VERSION)" ||
        fail "libws2811-dev depends on: $(dpkg-deb --field "$dev" Depends)"
    dpkg-deb --field "$tools" Depends | grep -qF "libws2811-1 (= $WS2811_VERSION)" ||
        fail "ws2811-tools depends on: $(dpkg-deb --field "$tools" Depends)"
    for deb in "$runtime" "$tools"; do
        local depends
        depends=$(dpkg-deb --field "$deb" Depends)
        grep -q 'libc6' <<<"$depends" || fail "$(basename "$deb") does not depend on libc6: $depends"
        ! grep -q -e '-cross' -e ':[a-z]' <<<"$depends" || fail "$(basename "$deb") depends on the build machine's packages: $depends"
    done
    dpkg-deb --info "$runtime" shlibs | grep -qx "libws2811 1 libws2811-1 (>= $WS2811_VERSION)" ||
        fail "libws2811-1's shlibs: $(dpkg-deb --info "$runtime" shlibs)"

    local unpacked=$work/unpacked
    rm -rf "$unpacked"
    for deb in "$runtime" "$dev" "$tools"; do
        dpkg-deb --extract "$deb" "$unpacked"
    done
    local named
    named=$(files_naming_the_trees "$unpacked")
    [ -z "$named" ] || fail "packaged files name the build or source tree: $named"
}

check_package_lintian() {
    local report
    report=$(lintian -I --fail-on error "$(package 'libws2811-[0-9]*')" "$(package libws2811-dev)" \
        "$(package ws2811-tools)" 2>&1) || fail "lintian: $report"
    ! grep -q 'no-manual-page' <<<"$report" || fail "lintian misses manual pages: $report"
    ! grep -q 'hardening-' <<<"$report" || fail "lintian finds code built without hardening: $report"
    echo "$report"
}

# What `apt install ./...deb` would do on this machine, simulated: the
# packages' dependencies are all to be had.
check_package_apt() {
    local plan
    plan=$(apt-get install --simulate --no-download "$(package 'libws2811-[0-9]*')" "$(package libws2811-dev)" \
        "$(package ws2811-tools)" 2>&1) || fail "apt: $plan"
    for name in libws2811-1 libws2811-dev ws2811-tools; do
        grep -q "^Conf $name " <<<"$plan" || fail "apt would not set up $name: $plan"
    done
}

check_package_architecture() {
    local machine
    case $WS2811_ARCHITECTURE in
    armhf) machine='ARM, EABI5' ;;
    arm64) machine='ARM aarch64' ;;
    amd64) machine='x86-64' ;;
    *) machine='' ;;
    esac
    for deb in "$(package 'libws2811-[0-9]*')" "$(package libws2811-dev)" "$(package ws2811-tools)"; do
        [ "$(dpkg-deb --field "$deb" Architecture)" = "$WS2811_ARCHITECTURE" ] ||
            fail "$(basename "$deb") is for $(dpkg-deb --field "$deb" Architecture), not $WS2811_ARCHITECTURE"
    done
    file -L "$(staged_libdir)/libws2811.so.1" | grep -qF "$machine" ||
        fail "the library is not for $WS2811_ARCHITECTURE: $(file -L "$(staged_libdir)/libws2811.so.1")"
}

"check_$1"
