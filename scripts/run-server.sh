#!/bin/sh
# Installs what is needed, builds the server (the "plain" preset, into build/)
# and starts it in the foreground on the stand-in back end (the product's back
# end is not installed here).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset plain
cmake --build --preset plain --target rizizuze-auth
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
# The server never creates its run directory.
$SUDO mkdir -p /var/run/rizizuze
exec $SUDO env PYTHONPATH="$PWD/standin" ./build/rizizuze-auth
