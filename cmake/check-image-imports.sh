#!/bin/sh
# Fails when the driver image imports anything of a C++ run-time library
# (operator new or delete, the standard library, the ABI support routines):
# no kernel offers them.
#
# check-image-imports.sh [--profile-runtime ARCHIVE] IMAGE
# With --profile-runtime (the coverage build only), what the profile run-time
# ARCHIVE linked into the image imports itself is admitted: the image writes
# its counters out through the C library.
admitted=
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
imports=$(nm -D --undefined-only "$image" | awk '{print $NF}' | sed 's/@.*//')
if [ -n "$admitted" ]; then
    imports=$(printf '%s\n' "$imports" | grep -vxF "$admitted" || true)
fi
# (__cxa_finalize is the C library's, which every shared object refers to.)
bad=$(printf '%s\n' "$imports" | grep -E '^(_Zn[wa]|_Zd[la]|_ZSt|_ZNSt|_ZNKSt|__cxa_|__gxx_)' |
      grep -v '^__cxa_finalize' || true)
if [ -n "$bad" ]; then
    echo "$image imports from the C++ run-time library:" >&2
    echo "$bad" >&2
    exit 1
fi
exit 0
