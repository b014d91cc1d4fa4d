#!/bin/sh
# Installs, from Debian's archive, everything needed to build, run and test
# the server.
set -eu
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends $(cat "$(dirname "$0")/debian-packages.txt"); then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $(cat "$(dirname "$0")/debian-packages.txt")
fi
