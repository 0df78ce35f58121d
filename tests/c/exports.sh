#!/usr/bin/env bash
# The shared library exports the public C API of ws2811.h and the seam the
# emulated board installs itself through (namespace sys), nothing else.
# Usage: exports.sh LIBRARY [NM]
set -euo pipefail
library=$1
nm=${2:-nm}

symbols=$("$nm" -D --defined-only --demangle "$library" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')

# Left by the sanitizers' instrumentation of exported data.
symbols=$(grep -v -E '^__odr_asan' <<<"$symbols" || true)

unexpected=$(grep -v -E '^(ws2811_[a-z_0-9]+|pwm_raw_init|pcm_raw_init|sys::.*|(typeinfo|typeinfo name|vtable) for sys::.*)$' \
    <<<"$symbols" || true)
status=0
if [[ -n $unexpected ]]; then
    echo "exported beyond the public API and the platform seam:"
    echo "$unexpected"
    status=1
fi
for needed in ws2811_check ws2811_init ws2811_render ws2811_wait ws2811_fini ws2811_cleanup ws2811_get_return_t_str \
    ws2811_parallel_check ws2811_parallel_init ws2811_parallel_render ws2811_parallel_wait ws2811_parallel_fini \
    'sys::install(sys::platform*)' 'sys::current()' sys::reg_observer; do
    if ! grep -q -x -F "$needed" <<<"$symbols"; then
        echo "not exported: $needed"
        status=1
    fi
done
exit $status
