#!/usr/bin/env bash
# Configures and builds everything into ./build (two jobs: the machines have
# two cores and the network code is heavy to compile).
set -euo pipefail
cd "$(dirname "$0")/.."
# The static librdkafka that scripts/install-kafka.sh builds into its cache.
rdkafka_prefix="${VELKOR_RDKAFKA_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velkor/librdkafka-2.16.0}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVELKOR_RDKAFKA_PREFIX="$rdkafka_prefix" >/dev/null
cmake --build build -j "${JOBS:-2}" "$@"
