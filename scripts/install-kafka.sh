#!/usr/bin/env bash
# Installs the Kafka side of the agent into a cache outside the work tree:
#   - librdkafka 2.16.0, built from the source the rdkafka-sys crate ships and
#     installed as a static library into $VELKOR_RDKAFKA_PREFIX;
#   - the Apache Kafka 4.3.1 jars (broker, tools, a log4j binding) that the
#     tests and scripts/kafka-broker run on Java 17, in $VELKOR_KAFKA_LIBS.
# Each part is skipped once its stamp file exists, so a second run downloads
# and builds nothing. Java 17 and Maven come from Debian where missing.
#
#   scripts/install-kafka.sh --tsan
# builds only a second librdkafka, for scripts/sanitize thread, into
# $VELKOR_RDKAFKA_TSAN_PREFIX (by default $cache/librdkafka-2.16.0-tsan):
# compiled with -fsanitize=thread, and on librdkafka's own pthread wrappers
# instead of glibc's C11 threads, whose thrd_create and mtx_lock
# ThreadSanitizer (g++ 12) does not intercept.
set -euo pipefail

flavour=normal
case "${1:-}" in
  "") ;;
  --tsan) flavour=tsan ;;
  *)
    echo "usage: scripts/install-kafka.sh [--tsan]" >&2
    exit 2
    ;;
esac

cache="${XDG_CACHE_HOME:-$HOME/.cache}/velkor"
rdkafka_version=2.16.0
rdkafka_crate_version=4.11.1
kafka_version=4.3.1
log4j_version=2.24.3
if [ "$flavour" = tsan ]; then
  prefix="${VELKOR_RDKAFKA_TSAN_PREFIX:-$cache/librdkafka-$rdkafka_version-tsan}"
else
  prefix="${VELKOR_RDKAFKA_PREFIX:-$cache/librdkafka-$rdkafka_version}"
fi
kafka_home="$cache/kafka-$kafka_version"
kafka_libs="${VELKOR_KAFKA_LIBS:-$kafka_home/libs}"

fail() {
  echo "install-kafka: $*" >&2
  exit 1
}

# --- Java 17 and Maven ------------------------------------------------------
need_apt=()
java_major() { java -version 2>&1 | sed -n 's/.*version "\([0-9]*\).*/\1/p' | head -n1; }
if [ "$flavour" = normal ]; then
  if ! command -v java >/dev/null 2>&1 || [ "$(java_major)" -lt 17 ] 2>/dev/null; then
    need_apt+=(openjdk-17-jre-headless)
  fi
  command -v mvn >/dev/null 2>&1 || need_apt+=(maven)
fi
# cargo (rustup's; Debian's 1.65 is older than the crate's rust-version and
# cannot read the sparse index) only fetches the rdkafka-sys source.
if [ -x "$HOME/.cargo/bin/cargo" ]; then PATH="$PATH:$HOME/.cargo/bin"; fi
if ((${#need_apt[@]})); then
  [ "$(id -u)" -eq 0 ] || fail "run as root to install: ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null ||
    fail "apt-get could not install ${need_apt[*]}"
fi

# --- Kafka jars --------------------------------------------------------------
if [ "$flavour" = normal ] && [ ! -f "$kafka_libs/.complete" ]; then
  echo "install-kafka: fetching the Apache Kafka $kafka_version jars into $kafka_libs"
  mkdir -p "$kafka_home"
  cat >"$kafka_home/pom.xml" <<EOF
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>io.velkor.test</groupId>
  <artifactId>kafka-runtime</artifactId>
  <version>1</version>
  <packaging>pom</packaging>
  <dependencies>
    <dependency>
      <groupId>org.apache.kafka</groupId>
      <artifactId>kafka_2.13</artifactId>
      <version>$kafka_version</version>
    </dependency>
    <dependency>
      <groupId>org.apache.kafka</groupId>
      <artifactId>kafka-tools</artifactId>
      <version>$kafka_version</version>
    </dependency>
    <dependency>
      <groupId>org.apache.logging.log4j</groupId>
      <artifactId>log4j-slf4j-impl</artifactId>
      <version>$log4j_version</version>
    </dependency>
    <dependency>
      <groupId>org.apache.logging.log4j</groupId>
      <artifactId>log4j-core</artifactId>
      <version>$log4j_version</version>
    </dependency>
  </dependencies>
</project>
EOF
  rm -rf "$kafka_libs.tmp"
  (cd "$kafka_home" && mvn -q -B dependency:copy-dependencies \
     -DincludeScope=runtime -DoutputDirectory="$kafka_libs.tmp") >"$kafka_home/maven.log" 2>&1 ||
    fail "maven could not fetch the Kafka $kafka_version jars; see $kafka_home/maven.log"
  ls "$kafka_libs.tmp"/kafka_2.13-"$kafka_version".jar >/dev/null 2>&1 ||
    fail "the Kafka broker jar is missing from $kafka_libs.tmp"
  mkdir -p "$kafka_libs"
  cp "$kafka_libs.tmp"/*.jar "$kafka_libs"/
  rm -rf "$kafka_libs.tmp"
  touch "$kafka_libs/.complete"
fi

# --- librdkafka --------------------------------------------------------------
# The instrumented build: the sanitizer builds' -O1 and line tables.
flavour_args=()
work_name=librdkafka-build
kind_label=static
if [ "$flavour" = tsan ]; then
  tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
  flavour_args=(-DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags"
    -DCMAKE_C_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG"
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
    -DWITH_C11THREADS=OFF)
  work_name=librdkafka-build-tsan
  kind_label="static, ThreadSanitizer"
fi
if [ ! -f "$prefix/.complete" ]; then
  echo "install-kafka: building librdkafka $rdkafka_version ($kind_label) into $prefix"
  for tool in cargo cmake ninja python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is needed to fetch and build librdkafka (cargo: Rust 1.74 or later)"
  done
  work="$cache/$work_name"
  rm -rf "$work"
  mkdir -p "$work/fetch/src"
  # A throwaway crate whose only dependency is rdkafka-sys: cargo brings its
  # source, librdkafka's tree included, without building anything.
  cat >"$work/fetch/Cargo.toml" <<EOF
[package]
name = "velkor-rdkafka-fetch"
version = "0.0.0"
edition = "2021"

[dependencies]
rdkafka-sys = "=$rdkafka_crate_version"
EOF
  : >"$work/fetch/src/lib.rs"
  crate_manifest=$(cd "$work/fetch" && cargo metadata --quiet --format-version 1 |
    python3 -c 'import json,sys
m = json.load(sys.stdin)
print(next(p["manifest_path"] for p in m["packages"] if p["name"] == "rdkafka-sys"))') ||
    fail "cargo could not fetch rdkafka-sys $rdkafka_crate_version"
  src="$(dirname "$crate_manifest")/librdkafka"
  grep -q "RD_KAFKA_VERSION *0x$(printf '%02x%02x%02x' ${rdkafka_version//./ })" "$src/src/rdkafka.h" ||
    fail "rdkafka-sys $rdkafka_crate_version does not carry librdkafka $rdkafka_version"
  cp -a "$src" "$work/src"
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DRDKAFKA_BUILD_STATIC=ON -DRDKAFKA_BUILD_EXAMPLES=OFF -DRDKAFKA_BUILD_TESTS=OFF \
    -DWITH_SSL=ON -DWITH_SASL=ON -DWITH_ZLIB=ON -DWITH_ZSTD=OFF -DWITH_CURL=OFF \
    -DWITH_SASL_CYRUS=OFF -DENABLE_LZ4_EXT=OFF "${flavour_args[@]}" >"$work/configure.log" 2>&1 ||
    fail "configuring librdkafka failed; see $work/configure.log"
  cmake --build "$work/build" -j "${JOBS:-2}" >"$work/build.log" 2>&1 ||
    fail "building librdkafka failed; see $work/build.log"
  cmake --install "$work/build" >"$work/install.log" 2>&1 ||
    fail "installing librdkafka failed; see $work/install.log"
  [ -f "$prefix/lib/librdkafka.a" ] || fail "no librdkafka.a in $prefix/lib after the build"
  if [ "$flavour" = tsan ]; then
    grep -q '^#define WITH_C11THREADS 0' "$work/build/generated/config.h" ||
      fail "the instrumented librdkafka was configured on C11 threads"
  fi
  touch "$prefix/.complete"
  rm -rf "$work"
fi
