#!/usr/bin/env bash
# Installs every Debian package Tallowmere needs to build, run and test.
# This is the one place that lists them. Safe to run again.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "install-deps.sh: run as root (it calls apt-get)" >&2
    exit 1
fi

packages=(
    # toolchain
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-14-dev
    # Qt 5.15
    qtbase5-dev qtbase5-dev-tools qtdeclarative5-dev qtquickcontrols2-5-dev
    libqt5websockets5-dev libqt5svg5-dev qtmultimedia5-dev
    qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-layouts
    qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml-module-qtquick-dialogs
    qml-module-qtgraphicaleffects qml-module-qttest qml-module-qt-labs-platform
    qml-module-qtmultimedia qml-module-qtqml-models2
    # media playback of the recordings page: Qt's GStreamer back-end, WAV parsing, the JACK sink
    libqt5multimedia5-plugins gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    qt5keychain-dev libqt5sql5-sqlite
    # audio, video, network
    librtaudio-dev libsamplerate0-dev libsndfile1-dev libjack-jackd2-dev
    libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libx264-dev
    libminiupnpc-dev
    # the camera through the same GStreamer back-end; the test camera is a GStreamer plugin
    gstreamer1.0-plugins-bad libgstreamer-plugins-bad1.0-dev
    libxcb1-dev libxcb-shm0-dev qtbase5-private-dev
    # tests and benchmarks
    libbenchmark-dev
    jackd2 coturn miniupnpd nftables
    gnome-keyring libsecret-tools dbus dbus-x11
    xvfb x11-utils xdotool xauth imagemagick libgl1-mesa-dri mesa-utils
    sox libsox-fmt-all
    python3 python3-aiohttp openssl iproute2
    # fonts
    fonts-roboto-unhinted
)

export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time scheduling; answer for it.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections

stamp=/var/lib/tallowmere-deps.stamp
want=$(printf '%s\n' "${packages[@]}" | sort | sha256sum | cut -c1-16)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && dpkg -s "${packages[@]}" >/dev/null 2>&1; then
    exit 0
fi

apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
echo "$want" > "$stamp"
