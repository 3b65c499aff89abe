#!/usr/bin/env bash
# The build's huge-pages preload (cmake/hugepages-preload.c):
# - a successful mmap leaves errno as the caller had it, also when the huge-page advice fails
#   (a kernel without transparent huge pages answers EINVAL): a program that stands in its own
#   madvise, always failing, sees errno untouched after mmap and after mmap64 of 4 MiB, and
#   the advice was asked for (the preload is in the way);
# - a cross build (CMAKE_CROSSCOMPILING) configures no preload: built with the target's compiler,
#   it could not be loaded into the host's tools, each of which would complain at every start.
# Skipped (77) where there is no C compiler.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v cc >/dev/null || exit 77

cc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/preload.so" "$repo/cmake/hugepages-preload.c"
cat >"$work/caller.c" <<'EOF'
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>

static int advised;

/* Found before the C library's by the preload's call: advice that always fails. */
int madvise(void* start, size_t length, int advice)
{
    (void)start;
    (void)length;
    if (advice == MADV_HUGEPAGE)
        ++advised;
    errno = EINVAL;
    return -1;
}

int main(void)
{
    const size_t length = (size_t)4 << 20;
    errno = 0;
    void* a = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int after_mmap = errno;
    errno = 0;
    void* b = mmap64(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int after_mmap64 = errno;
    if (a == MAP_FAILED || b == MAP_FAILED) {
        printf("mmap failed\n");
        return 1;
    }
    if (advised != 2) {
        printf("huge pages advised %d times of 2: the preload is not in the way\n", advised);
        return 1;
    }
    if (after_mmap != 0 || after_mmap64 != 0) {
        printf("errno after a successful mmap: %d, mmap64: %d (want 0)\n", after_mmap, after_mmap64);
        return 1;
    }
    return 0;
}
EOF
cc -O0 -Wall -Wextra -Werror -rdynamic -o "$work/caller" "$work/caller.c"
LD_PRELOAD=$work/preload.so "$work/caller"

# A cross build: the build-speed settings alone, in a project that says it builds for another
# system (which makes CMake cross-compile), with the host's compiler standing in for the target's.
mkdir -p "$work/cross"
cat >"$work/cross/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(cross_probe C CXX)
include("$repo/cmake/MorvakBuildSpeed.cmake")
file(WRITE \${CMAKE_BINARY_DIR}/preload.txt "[\${MORVAK_HUGEPAGES_PRELOAD}]")
EOF
cmake -S "$work/cross" -B "$work/cross/build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++ >"$work/cross.log" 2>&1 \
  || { cat "$work/cross.log" >&2; exit 1; }
if [ "$(cat "$work/cross/build/preload.txt")" != "[]" ] || [ -e "$work/cross/build/libmorvak-build-hugepages.so" ]; then
  echo "a cross build configured the preload: $(cat "$work/cross/build/preload.txt")" >&2
  exit 1
fi
echo "huge-pages preload: errno kept, no preload in a cross build"
