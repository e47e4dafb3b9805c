#!/bin/sh
# Fails unless everything the driver image imports is on the allow-list: the
# C names the platform exports (the kernel and NDIS services the driver may
# call) and the few C routines a kernel supplies itself. A C++ name (the C++
# run-time library, or a platform routine declared without C linkage) or a
# routine of the C library fails the build.
#
# check-image-imports.sh [--sanitizers] [--profile-runtime ARCHIVE] IMAGE PLATFORM-ARCHIVE
# With --sanitizers (the sanitizer and fuzz builds), the entry points of the
# sanitizer run-times the instrumented image calls are admitted. With
# --profile-runtime (the coverage build only), what the profile run-time
# ARCHIVE linked into the image imports itself is admitted: the image writes
# its counters out through the C library.
admitted=
sanitizers=
if [ "$1" = "--sanitizers" ]; then
    sanitizers=yes
    shift
fi
if [ "$1" = "--profile-runtime" ]; then
    runtime="$2"
    shift 2
    admitted=$(nm --undefined-only "$runtime" 2>/dev/null | awk 'NF == 2 && $1 == "U" {print $2}' | sort -u)
    if [ -z "$admitted" ]; then
        echo "$runtime: no profile run-time to admit the imports of" >&2
        exit 1
    fi
    # The C library's atexit, which the run-time registers its write-out
    # with, is linked in as a stub that imports __cxa_atexit.
    if printf '%s\n' "$admitted" | grep -qx atexit; then
        admitted=$(printf '%s\n%s\n' "$admitted" __cxa_atexit)
    fi
fi
image="$1"
platform="$2"
# The kernel's own string and memory routines, and what the loader of the
# host refers to in every shared object (weak, or never called by the driver).
kernel='memcpy memmove memset memcmp strlen strcmp strncmp wcslen
__cxa_finalize __gmon_start__ _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable'
allowed=$(mktemp) || exit 1
trap 'rm -f "$allowed"' EXIT
{
    nm -g --defined-only "$platform" | awk 'NF == 3 { print $3 }' | grep -v '^_Z'
    for name in $kernel; do echo "$name"; done
    if [ -n "$admitted" ]; then printf '%s\n' "$admitted"; fi
} | sort -u >"$allowed"
bad=$(nm -D --undefined-only "$image" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u | comm -23 - "$allowed")
if [ -n "$sanitizers" ]; then
    # (The undefined-behaviour run-time's function-type check refers to the
    # C++ ABI's function type information; coverage-guided builds add the
    # stack-depth counter.)
    bad=$(printf '%s\n' "$bad" | grep -Ev '^(__(asan|ubsan|lsan|sanitizer|sancov)_|_ZTVN10__cxxabiv120__function_type_infoE$)' || true)
fi
if [ -n "$bad" ]; then
    echo "$image imports what no kernel offers it (not on the allow-list):" >&2
    echo "$bad" >&2
    exit 1
fi
