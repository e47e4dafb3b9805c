#!/bin/sh
# Fails when the driver image imports anything of a C++ run-time library
# (operator new or delete, the standard library, the ABI support routines):
# no kernel offers them.
image="$1"
# (__cxa_finalize is the C library's, which every shared object refers to.)
bad=$(nm -D --undefined-only "$image" | awk '{print $NF}' | grep -E '^(_Zn[wa]|_Zd[la]|_ZSt|_ZNSt|_ZNKSt|__cxa_|__gxx_)' |
      grep -v '^__cxa_finalize' || true)
if [ -n "$bad" ]; then
    echo "$image imports from the C++ run-time library:" >&2
    echo "$bad" >&2
    exit 1
fi
exit 0
