#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent
# needs. Idempotent; runs as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libsqlite3-dev
  nlohmann-json3-dev libsimdjson-dev libfmt-dev libhiredis-dev libmosquitto-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server mosquitto mosquitto-clients procps
  python3 python3-venv
  chromium fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js runs the peer tests against real Socket.IO clients; keep a Node.js
# that is already there (it may come from another repository than Debian's).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Kafka: Java 17 and Maven where missing, the broker's jars and a static
# librdkafka built from source, both cached outside the work tree.
"$(dirname "$0")/install-kafka.sh"
