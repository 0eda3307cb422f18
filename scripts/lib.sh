# Shared by the project's scripts: package set-up, build directories, stages.
# Sourced, not run.

HALO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HALO_JOBS=${HALO_JOBS:-$(nproc 2>/dev/null || echo 2)}

stage() {
    printf '\n==> %s  [%s]\n' "$*" "$(date +%T)" >&2
}

# Installs the Debian packages that are missing, and only those. One apt at a
# time: the suites' build may run beside an install of the later stages'
# packages (scripts/test.sh). With HALO_LIST_PACKAGES set, a stage only names
# the packages it would install and ends there, so a stage calls this before
# it does anything else.
ensure_packages() {
    if [ -n "${HALO_LIST_PACKAGES:-}" ]; then
        printf '%s\n' "$@"
        exit 0
    fi
    (
        flock 9
        install_missing_packages "$@"
    ) 9>"${TMPDIR:-/tmp}/halocut-apt.lock"
}

install_missing_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages (install them as root): ${missing[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    stage "installing ${missing[*]}"
    # Another program's apt (an unattended upgrade) is waited for, not failed on.
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    "${sudo[@]}" "${apt[@]}" update -q >&2
    "${sudo[@]}" "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2
}

# What every build needs (the Python package's interpreter, Pillow, numpy
# and pybind11 among it; giflib and libjpeg for halocut's inputs, libdeflate
# for its small PNG outputs), and what
# the test suite adds: the common CUT readers, which the interoperability
# tests run as black boxes, strace,
# which shows when halocut syncs its outputs, and pytest and Dask's
# scheduler for the Python package's tests.
HALO_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libpng-dev libdeflate-dev scdoc
                     libgif-dev libjpeg62-turbo-dev
                     python3-dev pybind11-dev python3-pil python3-numpy)
HALO_TEST_PACKAGES=(graphicsmagick imagemagick strace python3-pytest python3-distributed)
# The browser page's WebAssembly build (npm comes with the machine's Node, or
# with Debian's), and the browser its suite drives.
HALO_WEB_PACKAGES=(emscripten)
HALO_WEB_TEST_PACKAGES=(chromium)
# The desktop's libraries, which the build's desktop pieces need (each is
# left out where its library is missing), and the programs their tests run.
HALO_DESKTOP_PACKAGES=(libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info qtbase5-dev qt6-base-dev)
# The real-window check's display, viewers and session.
HALO_WINDOW_PACKAGES=(xvfb eog gwenview dbus-daemon libglib2.0-bin imagemagick)
# GIMP 2.10, whose plug-in the build makes where libgimp2.0-dev is found,
# and which its tests run headless (scripts/ci/gimp.sh).
HALO_GIMP_PACKAGES=(gimp libgimp2.0-dev)
# libvips' development files, which the libvips module is built with, its
# tools, which its tests and users run, and /usr/bin/time for its peak memory.
HALO_VIPS_PACKAGES=(libvips-dev libvips-tools time)
# What the Debian packages are made and checked with (scripts/ci/packages.sh).
# A component whose build needs more (Python, desktop libraries) adds its
# build dependencies here, so that its package is made there too.
HALO_RELEASE_PACKAGES=(dpkg-dev file lintian man-db bash-completion)
HALO_RELEASE_PACKAGES+=("${HALO_DESKTOP_PACKAGES[@]}" "${HALO_VIPS_PACKAGES[@]}")
# GNOME's thumbnail factory and its sandbox, which make the file manager's
# thumbnails through the installed thumbnailer entry.
HALO_RELEASE_PACKAGES+=(python3-gi gir1.2-gnomedesktop-3.0 bubblewrap)
# gimp-plugin-cut's build dependency, and GIMP, which opens and exports a
# CUT image through the installed plug-in.
HALO_RELEASE_PACKAGES+=("${HALO_GIMP_PACKAGES[@]}")

# configure_and_build DIR [cmake options...]
configure_and_build() {
    if [ -n "${HALO_LIST_PACKAGES:-}" ]; then
        exit 0
    fi
    local dir=$1
    shift
    cmake -S "$HALO_ROOT" -B "$dir" -G Ninja "$@" >&2
    cmake --build "$dir" --parallel "$HALO_JOBS" >&2
}

# The normal test stage's build, build/test, configured again with a later
# stage's own options (nothing is rebuilt but what they add), then the tests
# of that stage's label. Usage: test_build_label LABEL [cmake options...]
HALO_TEST_BUILD=$HALO_ROOT/build/test
test_build_label() {
    local label=$1
    shift
    stage "the test build, with the $label pieces"
    configure_and_build "$HALO_TEST_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_WERROR=ON "$@"
    stage "$label tests on the build tree"
    timeout 600 ctest --test-dir "$HALO_TEST_BUILD" --output-on-failure --parallel "$HALO_JOBS" --no-tests=error \
        -L "$label"
}

run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure --parallel "$HALO_JOBS" "$@"
}
