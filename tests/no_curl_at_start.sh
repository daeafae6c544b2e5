#!/usr/bin/env bash
# The program starts without libcurl and the TLS libraries it brings: they load at the first
# request (app/CurlOnDemand.cpp). A libcurl function called without a stand-in there links
# libcurl back in, and this fails.
set -euo pipefail
needed=$(readelf -d "$1" | grep NEEDED)
grep -q 'libQt6Core' <<<"$needed" || { echo "no dynamic section read from $1" >&2; exit 1; }
if grep -E 'libcurl|libssl|libcrypto|libgnutls' <<<"$needed"; then
    echo "$1 loads these at start: give the libcurl functions it calls a stand-in in app/CurlOnDemand.cpp" >&2
    exit 1
fi
