#!/bin/sh
# Fails when a source of the simulated host (host/, korvu-sim included)
# includes one of the driver's own headers. The host is NDIS and an operator:
# it sees the miniport's handlers, OIDs, indications, the event log, ETW
# events, trace lines, counters, the registry and the device model, never the
# driver's classes. The one driver file it may read is the generated message
# table, as the system reads a driver's message resource.
#
# check-host-includes.sh SOURCE-DIR
src=${1:?source directory}
# What the host resolves before the driver's own include directories.
outside="$src $src/platform/include $src/platform/src"
driver="$src/driver $src/driver/SystemServices/Synchronization $src/driver/Framework"
admitted="KorvuMessageTable.h"

status=0
for file in $(cd "$src" && find host -name '*.cpp' -o -name '*.h' | sort); do
    dir=$(dirname "$src/$file")
    for header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src/$file"); do
        case " $admitted " in *" $header "*) continue ;; esac
        found=
        for root in "$dir" $outside; do
            if [ -f "$root/$header" ]; then found=yes; break; fi
        done
        [ -n "$found" ] && continue
        for root in $driver; do
            if [ -f "$root/$header" ]; then
                echo "$file includes the driver's \"$header\" ($root/$header)" >&2
                status=1
                break
            fi
        done
    done
done
[ $status -eq 0 ] && echo "host/ includes no driver header"
exit $status
